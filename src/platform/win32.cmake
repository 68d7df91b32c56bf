# The Windows platform files: one per seam, over the Win32 API (no Qt). The file seam is
# drv_win32_files (win32_files.cmake), linked by the core itself.
add_library(drv_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/win32_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_serial_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_tcp_connection.cpp
)
target_link_libraries(drv_platform PUBLIC drv_app drv_receiver drv_serverlink drv_base drv_win32_files ws2_32
                      PRIVATE drv_warnings)
