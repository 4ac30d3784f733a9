# Eclipse Paho MQTT C++ over the asynchronous Paho C library.
find_library(VELMORA_PAHO_MQTTPP3 paho-mqttpp3 REQUIRED)
find_library(VELMORA_PAHO_MQTT3AS paho-mqtt3as REQUIRED)
target_link_libraries(velmora_modules PUBLIC ${VELMORA_PAHO_MQTTPP3} ${VELMORA_PAHO_MQTT3AS})

# The message records the creators make and these modules publish; the
# processors carry them too, so the modules take them from a library of
# their own rather than from the processor objects.
if(NOT TARGET velmora_messaging_records)
  add_library(velmora_messaging_records STATIC ${PROJECT_SOURCE_DIR}/internal/processor/messaging/messaging-records.cpp)
  target_link_libraries(velmora_messaging_records PUBLIC velmora_base)
endif()
target_link_libraries(velmora_modules PUBLIC velmora_messaging_records)
