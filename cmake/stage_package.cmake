# Makes the package importable from the build tree: every entry of the source
# package is linked next to the freshly built extension, so the tests run against
# this build without installing it. Run at build time so new files show up.
file(MAKE_DIRECTORY "${DST}")
file(GLOB entries RELATIVE "${SRC}" "${SRC}/*")
foreach(entry IN LISTS entries)
  if(entry MATCHES "\\.so$" OR entry STREQUAL "__pycache__")
    continue()
  endif()
  if(NOT EXISTS "${DST}/${entry}")
    file(CREATE_LINK "${SRC}/${entry}" "${DST}/${entry}" SYMBOLIC)
  endif()
endforeach()
