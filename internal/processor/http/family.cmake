find_package(CURL REQUIRED)
target_link_libraries(velmora_processors PUBLIC CURL::libcurl)
