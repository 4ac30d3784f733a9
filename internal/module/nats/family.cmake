# nats.c for nats.client; our own lib/natsd for nats.server.
pkg_check_modules(VELMORA_LIBNATS REQUIRED IMPORTED_TARGET libnats)
target_link_libraries(velmora_modules PUBLIC PkgConfig::VELMORA_LIBNATS velmora_natsd)

if(NOT TARGET velmora_messaging_records)
  add_library(velmora_messaging_records STATIC ${PROJECT_SOURCE_DIR}/internal/processor/messaging/messaging-records.cpp)
  target_link_libraries(velmora_messaging_records PUBLIC velmora_base)
endif()
target_link_libraries(velmora_modules PUBLIC velmora_messaging_records)
