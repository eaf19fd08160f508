# The Windows release archive: `cmake --install` rules, and CPack making two ZIP files from them,
#   kestrosandbox-<version>-win64.zip          the program, the addon, schemas, examples, README
#   kestrosandbox-<version>-win64-symbols.zip  their debug information
# What ships is stripped and carries a debug link to its file in the symbols archive.
if(NOT WIN32 OR KESTRO_FUZZ)
  return()
endif()

set(kestro_release_name "kestrosandbox-${PROJECT_VERSION}-win64")
set(kestro_symbols_dir "${CMAKE_BINARY_DIR}/symbols")

# The debug files are made at build time, once per link, so that the debug link written into the
# shipped binaries and the file in the symbols archive are the same bytes whichever component
# CPack installs first.
set(kestro_debug_files)
foreach(target kestrosandbox kestro_proclist)
  set(debug "${kestro_symbols_dir}/$<TARGET_FILE_NAME:${target}>.debug")
  add_custom_command(OUTPUT "${kestro_symbols_dir}/${target}.stamp"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${kestro_symbols_dir}"
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "${debug}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${kestro_symbols_dir}/${target}.stamp"
    DEPENDS ${target} VERBATIM)
  list(APPEND kestro_debug_files "${kestro_symbols_dir}/${target}.stamp")

  install(CODE "
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(MAKE_DIRECTORY \"\${dest}\")
    message(STATUS \"Installing stripped: \${dest}/$<TARGET_FILE_NAME:${target}>\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all \"--add-gnu-debuglink=${debug}\"
                            \"$<TARGET_FILE:${target}>\" \"\${dest}/$<TARGET_FILE_NAME:${target}>\"
                    COMMAND_ERROR_IS_FATAL ANY)
  " COMPONENT runtime)
  install(FILES "${debug}" DESTINATION . COMPONENT symbols)
endforeach()
add_custom_target(kestro_debug_files ALL DEPENDS ${kestro_debug_files})

install(FILES "${CMAKE_SOURCE_DIR}/packaging/windows/README.md" DESTINATION . COMPONENT runtime)
file(GLOB kestro_schemas CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/schemas/*.schema.json")
install(FILES ${kestro_schemas} DESTINATION schemas COMPONENT runtime)
file(GLOB kestro_examples CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/examples/*.json")
install(FILES ${kestro_examples} DESTINATION examples COMPONENT runtime)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kestrosandbox)
set(CPACK_PACKAGE_VENDOR "Kestro")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "${kestro_release_name}")
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
# Both archives unpack into one folder of the release's name: the debug files land beside the
# binaries, where a debugger looks for them.
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL runtime symbols)
set(CPACK_ARCHIVE_RUNTIME_FILE_NAME "${kestro_release_name}")
set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME "${kestro_release_name}-symbols")
include(CPack)
