# http.server serves on the shared HTTP layer.
target_link_libraries(velmora_modules PUBLIC velmora_httpd velmora_json)

# The HTTPResponse record routes hand to http.server; the processors carry
# it too, so the module takes it from a library of its own rather than from
# the processor objects.
if(NOT TARGET velmora_http_records)
  add_library(velmora_http_records STATIC ${PROJECT_SOURCE_DIR}/internal/processor/http/http-records.cpp)
  target_link_libraries(velmora_http_records PUBLIC velmora_base velmora_json)
endif()
target_link_libraries(velmora_modules PUBLIC velmora_http_records)
