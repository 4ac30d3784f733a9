# The SIP modules run on libre (signalling, SDP, RTP, telephone events) and
# librem. The library's headers expect these feature macros and are
# included as system headers.
pkg_check_modules(LIBRE REQUIRED libre)
pkg_check_modules(LIBREM REQUIRED librem)
target_compile_definitions(velmora_modules PRIVATE HAVE_INTTYPES_H HAVE_STDBOOL_H HAVE_INET6)
target_include_directories(velmora_modules SYSTEM PRIVATE ${LIBRE_INCLUDE_DIRS} ${LIBREM_INCLUDE_DIRS})
target_link_libraries(velmora_modules PUBLIC ${LIBREM_LIBRARIES} ${LIBRE_LIBRARIES})
