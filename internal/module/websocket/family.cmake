find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
target_link_libraries(velmora_modules PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
