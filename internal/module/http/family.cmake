# http.server serves on the shared HTTP layer.
target_link_libraries(velmora_modules PUBLIC velmora_httpd velmora_json)
