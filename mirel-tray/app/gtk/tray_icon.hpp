// The tray icon's two images (plain, and 40 % opaque for a link that is down), drawn at 18 px
// into a private runtime folder that the indicator reads by theme path. The source is the
// shipped icons/MirelTrayTemplate.svg beside the executable, else the theme's
// "utilities-terminal", else a transparent square. The folder goes with the object.
#pragma once

#include <filesystem>
#include <string>

namespace mirel::tray {

class TrayIcon {
 public:
  enum class Source { shipped, theme, transparent };

  explicit TrayIcon(const std::filesystem::path& shippedSvg);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  Source source() const { return source_; }
  const std::filesystem::path& folder() const { return folder_; }
  static constexpr const char* kPlainName = "mirel-tray";
  static constexpr const char* kFadedName = "mirel-tray-disabled";

  // What the indicator is given for each image: the drawn file's absolute path. A bare name
  // would be taken for a file in the working directory whenever one of that name is there
  // (the build tree holds the program itself), and the icon would vanish.
  std::string plain() const { return imagePath(kPlainName); }
  std::string faded() const { return imagePath(kFadedName); }

 private:
  std::string imagePath(const char* name) const;

  Source source_ = Source::transparent;
  std::filesystem::path folder_;
};

// icons/MirelTrayTemplate.svg beside the running executable.
std::filesystem::path shippedIconPath();

}  // namespace mirel::tray
