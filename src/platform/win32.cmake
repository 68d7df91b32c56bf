# The Windows platform files: one per seam, over the Win32 API (no Qt).
add_library(drv_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/win32_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_serial_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_tcp_connection.cpp
)
target_link_libraries(drv_platform PUBLIC drv_app drv_receiver drv_serverlink drv_base ws2_32 PRIVATE drv_warnings)
target_compile_definitions(drv_platform PUBLIC UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
