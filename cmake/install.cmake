# What `cmake --install` lays out: the shared object with its soname links, the public headers, a
# pkg-config file and a CMake package whose imported target is Vekt::vektclient.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEKT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vekt)

target_include_directories(vektclient INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS vektclient EXPORT VektTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/vekt DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT VektTargets NAMESPACE Vekt:: DESTINATION ${VEKT_CMAKE_DIR})
configure_package_config_file(cmake/VektConfig.cmake.in ${PROJECT_BINARY_DIR}/VektConfig.cmake
  INSTALL_DESTINATION ${VEKT_CMAKE_DIR})
# The soname changes with the major version, and so does what a caller may rely on.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VektConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VektConfig.cmake ${PROJECT_BINARY_DIR}/VektConfigVersion.cmake
  DESTINATION ${VEKT_CMAKE_DIR})

file(RELATIVE_PATH VEKT_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VEKT_PC_TO_PREFIX ${VEKT_PC_TO_PREFIX})
configure_file(cmake/vektclient.pc.in ${PROJECT_BINARY_DIR}/vektclient.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vektclient.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
