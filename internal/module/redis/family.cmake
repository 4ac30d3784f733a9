pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
target_link_libraries(velmora_modules PUBLIC PkgConfig::HIREDIS)
