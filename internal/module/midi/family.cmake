pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
target_link_libraries(velmora_modules PUBLIC PkgConfig::RTMIDI)
