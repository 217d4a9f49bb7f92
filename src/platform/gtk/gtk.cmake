# The Linux window shell on GTK 3 + WebKitGTK 4.1, added to corvantis_platform; its web process
# extension; and (through tests/e2e) its smoke test under Xvfb.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CORVANTIS_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(CORVANTIS_WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)

# The folder WebKit loads web process extensions from. The backend is compiled with it; an
# installed layout sets this to its own library folder (e.g. <libdir>/corvantis/web-extensions).
set(CORVANTIS_WEB_EXTENSION_DIR "${CMAKE_BINARY_DIR}/web-extensions" CACHE PATH
    "Folder the shell's WebKit web process extension is loaded from")

add_library(corvantis_web_extension MODULE
  ${CMAKE_CURRENT_LIST_DIR}/web_extension/corvantis_web_extension.c)
target_link_libraries(corvantis_web_extension PRIVATE PkgConfig::CORVANTIS_WEBKIT_EXTENSION)
# It runs inside WebKit's own web process, which no sanitizer runtime comes with: the tree-wide
# sanitizer flags would keep it (and so the page's window.ipc) from loading there.
set_target_properties(corvantis_web_extension PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
set_target_properties(corvantis_web_extension PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/web-extensions"
  C_VISIBILITY_PRESET hidden)
corvantis_warnings(corvantis_web_extension)

target_sources(corvantis_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gtk_shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk_web_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_contexts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux_system.cpp
)
target_link_libraries(corvantis_platform PUBLIC PkgConfig::CORVANTIS_GTK)
target_compile_definitions(corvantis_platform PRIVATE
  CORVANTIS_WEB_EXTENSION_DIR="${CORVANTIS_WEB_EXTENSION_DIR}")
if(CORVANTIS_TRUST_DEV_CA)
  # Development builds accept the devservice's certificates in the web views too.
  target_sources(corvantis_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dev_ca.cpp)
  target_compile_definitions(corvantis_platform PRIVATE
    CORVANTIS_DEV_CA_FILE="${CORVANTIS_DEV_CERT_DIR}/ca.pem"
    CORVANTIS_DEV_LEAF_FILE="${CORVANTIS_DEV_CERT_DIR}/leaf.pem")
endif()
# Whoever links the platform gets web views, and web views need their extension built.
add_dependencies(corvantis_platform corvantis_web_extension)
