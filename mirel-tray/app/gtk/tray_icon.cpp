/*
 * Loads or makes a plain icon, derives the faded one from it, and saves both as PNG files under
 * fixed names in a folder made for this object. The pixbufs are dropped once saved; from then on
 * the folder path is what counts, and an empty one makes imagePath() give bare names.
 */
#include "tray_icon.hpp"

#include <gtk/gtk.h>
#include <sys/auxv.h>

#include <system_error>

namespace mirel::tray {
namespace {

constexpr int kSize = 18;

GdkPixbuf* loadSource(const std::filesystem::path& svg, TrayIcon::Source& source) {
  if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(svg.c_str(), kSize, kSize, nullptr)) {
    source = TrayIcon::Source::shipped;
    return pixbuf;
  }
  if (GdkPixbuf* pixbuf = gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), "utilities-terminal", kSize,
                                                   GTK_ICON_LOOKUP_FORCE_SIZE, nullptr)) {
    source = TrayIcon::Source::theme;
    return pixbuf;
  }
  source = TrayIcon::Source::transparent;
  GdkPixbuf* empty = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  gdk_pixbuf_fill(empty, 0);
  return empty;
}

GdkPixbuf* fadedCopy(GdkPixbuf* plain) {
  GdkPixbuf* withAlpha = gdk_pixbuf_add_alpha(plain, FALSE, 0, 0, 0);
  int width = gdk_pixbuf_get_width(withAlpha), height = gdk_pixbuf_get_height(withAlpha);
  int stride = gdk_pixbuf_get_rowstride(withAlpha);
  guchar* pixels = gdk_pixbuf_get_pixels(withAlpha);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      guchar& alpha = pixels[y * stride + x * 4 + 3];
      // An opaque 255 becomes 255 * 2 / 5 = 102, which is 40 %. The product is computed as int, so
      // 510 does not wrap.
      alpha = static_cast<guchar>(alpha * 2 / 5);
    }
  }
  return withAlpha;
}

std::filesystem::path makePrivateFolder() {
  const char* runtime = g_get_user_runtime_dir();
  std::string pattern = std::string(runtime ? runtime : g_get_tmp_dir()) + "/mirel-tray-XXXXXX";
  if (char* made = g_mkdtemp_full(pattern.data(), 0700)) return made;
  // g_mkdtemp_full writes into the pattern, so the second try, in the temporary folder, starts
  // from a new one.
  pattern = std::string(g_get_tmp_dir()) + "/mirel-tray-XXXXXX";
  if (char* made = g_mkdtemp_full(pattern.data(), 0700)) return made;
  return {};
}

}  // namespace

std::filesystem::path shippedIconPath() {
  const char* exe = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  std::error_code ec;
  // AT_EXECFN is the path the program was started by and may be relative. It is resolved against
  // the working directory, so this must be called before that changes.
  std::filesystem::path path = exe ? std::filesystem::absolute(exe, ec) : std::filesystem::path();
  return path.parent_path() / "icons" / "MirelTrayTemplate.svg";
}

TrayIcon::TrayIcon(const std::filesystem::path& shippedSvg) {
  GdkPixbuf* plain = loadSource(shippedSvg, source_);
  // Loading from a file keeps the picture's proportions, so a 36 by 18 SVG arrives as 18 by 9 and
  // is stretched here to the full square.
  if (gdk_pixbuf_get_width(plain) != kSize || gdk_pixbuf_get_height(plain) != kSize) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(plain, kSize, kSize, GDK_INTERP_BILINEAR);
    g_object_unref(plain);
    plain = scaled;
  }
  GdkPixbuf* fadedImage = fadedCopy(plain);
  folder_ = makePrivateFolder();
  if (!folder_.empty()) {
    gdk_pixbuf_save(plain, (folder_ / (std::string(kPlainName) + ".png")).c_str(), "png", nullptr, nullptr);
    gdk_pixbuf_save(fadedImage, (folder_ / (std::string(kFadedName) + ".png")).c_str(), "png", nullptr, nullptr);
  }
  g_object_unref(fadedImage);
  g_object_unref(plain);
}

std::string TrayIcon::imagePath(const char* name) const {
  if (folder_.empty()) return name;  // nothing drawn: the theme's lookup by name is all there is
  return (folder_ / (std::string(name) + ".png")).string();
}

TrayIcon::~TrayIcon() {
  if (folder_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace mirel::tray
