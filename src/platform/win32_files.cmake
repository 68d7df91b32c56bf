# The file seam on Windows: its own small library like the POSIX one, so the core's tests and
# the host link it without the rest of the platform.
add_library(drv_win32_files STATIC ${CMAKE_CURRENT_LIST_DIR}/win32_files.cpp)
target_include_directories(drv_win32_files PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(drv_win32_files PUBLIC UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
target_link_libraries(drv_win32_files PRIVATE drv_warnings)
