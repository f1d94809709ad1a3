# Every library of the node, found once and gathered in one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle hogweed)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# minizip's headers are included as <minizip/zip.h>: its folder is not put on
# the include path, where its zip.h would hide libzip's.
pkg_check_modules(MINIZIP REQUIRED minizip)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)

add_library(nimbrel_deps INTERFACE)
target_compile_definitions(nimbrel_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  SPDLOG_FMT_EXTERNAL)
target_link_libraries(nimbrel_deps INTERFACE
  Boost::headers
  SQLiteCpp
  PkgConfig::SQLITE3
  nlohmann_json::nlohmann_json
  spdlog::spdlog
  fmt::fmt
  PkgConfig::SODIUM
  PkgConfig::NETTLE
  PkgConfig::NGTCP2
  PkgConfig::GNUTLS
  PkgConfig::LIBZIP
  ${MINIZIP_LINK_LIBRARIES}
  PkgConfig::MINIUPNPC
  Threads::Threads)
