# Third-party libraries, all from Debian packages.
#
# The MinGW build must never see /usr/include (it holds Linux headers), so the header-only
# libraries reach it through a folder of symlinks to just their own directories.

if(WIN32)
  set(KESTRO_HEADER_LINKS "${CMAKE_BINARY_DIR}/third_party_headers")
  file(MAKE_DIRECTORY "${KESTRO_HEADER_LINKS}")
  foreach(dir boost rapidjson CLI)
    if(NOT EXISTS "${KESTRO_HEADER_LINKS}/${dir}")
      file(CREATE_LINK "/usr/include/${dir}" "${KESTRO_HEADER_LINKS}/${dir}" SYMBOLIC)
    endif()
  endforeach()
  add_library(kestro_third_party_headers INTERFACE)
  target_include_directories(kestro_third_party_headers SYSTEM INTERFACE "${KESTRO_HEADER_LINKS}")

  # GoogleTest is built from Debian's sources for this target.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  add_library(kestro_gtest INTERFACE)
  target_link_libraries(kestro_gtest INTERFACE gtest gtest_main)
else()
  add_library(kestro_third_party_headers INTERFACE)
  find_package(GTest REQUIRED)
  add_library(kestro_gtest INTERFACE)
  target_link_libraries(kestro_gtest INTERFACE GTest::gtest GTest::gtest_main)
endif()
