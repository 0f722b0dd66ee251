# Third-party libraries. Their Debian packages are listed in scripts/packages.txt.

find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED) # The library uses only its headers and loads it at run time.
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(TinyXml2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(UriParser REQUIRED IMPORTED_TARGET liburiparser)

find_package(JNI REQUIRED COMPONENTS JVM) # JNI::JNI is the headers alone.

if(VEKT_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
  if(VEKT_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
  endif()
endif()
