# The network-namespace helper (testing/netns/netns.hpp), made on first use so that a unit
# can use it whichever folders MIREL_ONLY builds.
function(mirel_netns_support)
  if(TARGET mirel_testing_netns)
    return()
  endif()
  add_library(mirel_testing_netns STATIC ${PROJECT_SOURCE_DIR}/testing/netns/netns.cpp
    ${PROJECT_SOURCE_DIR}/testing/netns/veth_pair.cpp)
  target_include_directories(mirel_testing_netns PUBLIC ${PROJECT_SOURCE_DIR}/testing/netns)
  add_executable(mirel-netns-run ${PROJECT_SOURCE_DIR}/testing/netns/netns_run.cpp)
  target_link_libraries(mirel-netns-run PRIVATE mirel_testing_netns)
endfunction()

# mirel_gtest(NAME LABEL <unit|e2e|gui> SOURCES ... LIBS ... [TIMEOUT s] [NETNS])
# One GoogleTest executable; each test case is registered with ctest under the label.
# NETNS: the binary runs (listing included) in a network namespace of its own, through
# mirel-netns-run, and links the helper (testing/netns/netns.hpp).
function(mirel_gtest name)
  cmake_parse_arguments(T "NETNS" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_NETNS)
    mirel_netns_support()
    target_link_libraries(${name} PRIVATE mirel_testing_netns)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR $<TARGET_FILE:mirel-netns-run>)
    add_dependencies(${name} mirel-netns-run)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    TEST_PREFIX "${name}.")
endfunction()
