# The application icon compiled into the client: included from the top-level CMakeLists.txt, it
# turns the committed app_icon_256.rgba into a C++ source defining corvantis::APP_ICON_RGBA
# (declared in src/app/app_icon.h) and names that source in CORVANTIS_ICON_SOURCE. Add it to a
# target of the directory that includes this file.
cmake_path(SET _corvantis_icon_header NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../../src/app/app_icon.h")
set(_corvantis_icon_rgba "${CMAKE_CURRENT_LIST_DIR}/app_icon_256.rgba")
set(_corvantis_icon_gen "${CMAKE_CURRENT_LIST_DIR}/icon_gen.cmake")

set(CORVANTIS_ICON_SOURCE "${CMAKE_BINARY_DIR}/generated/app_icon.cpp")
add_custom_command(
  OUTPUT ${CORVANTIS_ICON_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DIN=${_corvantis_icon_rgba} -DHEADER=${_corvantis_icon_header}
          -DOUT=${CORVANTIS_ICON_SOURCE} -P ${_corvantis_icon_gen}
  DEPENDS ${_corvantis_icon_gen} ${_corvantis_icon_rgba}
  COMMENT "Embedding the application icon"
  VERBATIM)
set_source_files_properties(${CORVANTIS_ICON_SOURCE} PROPERTIES GENERATED TRUE)
