# The file seam on POSIX: its own small library, so the core's tests and every host link it
# without the Qt adapters.
add_library(drv_posix_files STATIC ${CMAKE_CURRENT_LIST_DIR}/posix_files.cpp)
target_include_directories(drv_posix_files PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(drv_posix_files PRIVATE drv_warnings)
