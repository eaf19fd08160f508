# The release: `cmake --install` rules, and CPack making archives and packages from them.
#   Windows  kestrosandbox-<version>-win64.zip, kestrosandbox-<version>-win64-symbols.zip
#   Linux    kestrosandbox-<version>-linux-x64.tar.gz, kestrosandbox-<version>-linux-x64-symbols.tar.gz,
#            kestrosandbox_<version>_amd64.deb
# What ships is stripped and carries a debug link to its file in the symbols archive. With
# SOURCE_DATE_EPOCH set (scripts/release sets it from the commit), two builds of one commit give
# the same bytes.
if(KESTRO_FUZZ OR KESTRO_SANITIZE OR KESTRO_TSAN)
  return()
endif()

if(WIN32)
  set(kestro_platform win64)
  set(kestro_bin_dir .)
  set(kestro_addon_dir .)
  set(kestro_doc_dir .)
  set(kestro_data_dir .)
else()
  set(kestro_platform linux-x64)
  set(kestro_bin_dir bin)
  set(kestro_addon_dir lib/kestrosandbox)
  set(kestro_doc_dir share/doc/kestrosandbox)
  set(kestro_data_dir share/kestrosandbox)
endif()
set(kestro_release_name "kestrosandbox-${PROJECT_VERSION}-${kestro_platform}")
set(kestro_symbols_dir "${CMAKE_BINARY_DIR}/symbols")

# The debug files are made at build time, once per link, so that the debug link written into the
# shipped binaries and the file in the symbols archive are the same bytes whichever component
# CPack installs first.
set(kestro_debug_files)
foreach(target kestrosandbox kestro_proclist)
  if(target STREQUAL "kestrosandbox")
    set(dir ${kestro_bin_dir})
  else()
    set(dir ${kestro_addon_dir})
  endif()
  # What went into the link, for the check that every library has its licence notice.
  target_link_options(${target} PRIVATE "-Wl,-Map=${CMAKE_BINARY_DIR}/link-maps/${target}.map")
  if(WIN32)
    # A PE header holds the time it was written unless told not to; the objcopy steps below are
    # told by SOURCE_DATE_EPOCH=0, which also matches this.
    target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
  endif()
  set(debug "${kestro_symbols_dir}/$<TARGET_FILE_NAME:${target}>.debug")
  add_custom_command(OUTPUT "${kestro_symbols_dir}/${target}.stamp"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${kestro_symbols_dir}"
    COMMAND "${CMAKE_COMMAND}" -E env SOURCE_DATE_EPOCH=0
            "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "${debug}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${kestro_symbols_dir}/${target}.stamp"
    DEPENDS ${target} VERBATIM)
  list(APPEND kestro_debug_files "${kestro_symbols_dir}/${target}.stamp")

  install(CODE "
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
    file(MAKE_DIRECTORY \"\${dest}\")
    message(STATUS \"Installing stripped: \${dest}/$<TARGET_FILE_NAME:${target}>\")
    execute_process(COMMAND \"${CMAKE_COMMAND}\" -E env SOURCE_DATE_EPOCH=0
                            \"${CMAKE_OBJCOPY}\" --strip-all \"--add-gnu-debuglink=${debug}\"
                            \"$<TARGET_FILE:${target}>\" \"\${dest}/$<TARGET_FILE_NAME:${target}>\"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD \"\${dest}/$<TARGET_FILE_NAME:${target}>\" FILE_PERMISSIONS OWNER_READ OWNER_WRITE
         OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  " COMPONENT runtime)
  install(FILES "${debug}" DESTINATION ${dir} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
          WORLD_READ COMPONENT symbols)
endforeach()
add_custom_target(kestro_debug_files ALL DEPENDS ${kestro_debug_files})
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/link-maps")

# The licence notices of what this build compiles in and links.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(kestro_notices "${CMAKE_BINARY_DIR}/THIRD_PARTY_NOTICES")
if(WIN32)
  set(kestro_notices_for windows)
else()
  set(kestro_notices_for linux)
endif()
add_custom_command(OUTPUT "${kestro_notices}"
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/packaging/notices.py" write
          ${kestro_notices_for} "${kestro_notices}"
  DEPENDS "${CMAKE_SOURCE_DIR}/packaging/notices.py" VERBATIM)
add_custom_target(kestro_notices ALL DEPENDS "${kestro_notices}")

set(kestro_file_mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/${kestro_notices_for}/README.md"
              "${CMAKE_SOURCE_DIR}/LICENSE" "${kestro_notices}"
        DESTINATION ${kestro_doc_dir} ${kestro_file_mode} COMPONENT runtime)
file(GLOB kestro_schemas CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/schemas/*.schema.json")
install(FILES ${kestro_schemas} DESTINATION ${kestro_data_dir}/schemas ${kestro_file_mode}
        COMPONENT runtime)
file(GLOB kestro_examples CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/examples/*.json")
install(FILES ${kestro_examples} DESTINATION ${kestro_data_dir}/examples ${kestro_file_mode}
        COMPONENT runtime)

set(CPACK_PACKAGE_NAME kestrosandbox)
set(CPACK_PACKAGE_VENDOR "${KESTRO_VENDOR}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "${kestro_release_name}")
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
# Both archives unpack into one folder of the release's name: the debug files land beside the
# binaries, where a debugger looks for them.
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL runtime symbols)
set(CPACK_ARCHIVE_RUNTIME_FILE_NAME "${kestro_release_name}")
set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME "${kestro_release_name}-symbols")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR "TGZ;DEB")
  # The Debian package holds the runtime only, under /usr.
  set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/cmake/cpack_generator.cmake")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRO_PRODUCT} authors <kestro@localhost>")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Network and environment sandbox for an editor's shell commands\n"
      "kestrosandbox runs a command with its network switched off, direct, or through a\n"
      "filtering proxy that admits destinations by allow and deny host patterns and logs each\n"
      "decision. kestro_proclist.node lists the process tree below given pids for Node.js.")
  # The shared libraries the binaries load, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nodejs (>= 18)")
endif()
include(CPack)
