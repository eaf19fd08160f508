# Who makes the product: the version resources and the packages carry the same words as LICENSE.
set(KESTRO_VENDOR "Kestro")
set(KESTRO_PRODUCT "Kestro sandbox")
set(KESTRO_COPYRIGHT "Copyright (c) the Kestro sandbox authors")

# Gives a Windows program or DLL a version resource; elsewhere it does nothing.
function(kestro_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(kestro_rc_type VFT_APP)
  else()
    set(kestro_rc_type VFT_DLL)
  endif()
  set(kestro_rc_description "${description}")
  set(kestro_rc_name "$<TARGET_FILE_BASE_NAME:${target}>")
  set(kestro_rc_file "$<TARGET_FILE_NAME:${target}>")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in" "${target}.rc.in" @ONLY)
  # The file names are generator expressions, known only once the targets are.
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc"
       INPUT "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc.in")
  target_sources(${target} PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
endfunction()
