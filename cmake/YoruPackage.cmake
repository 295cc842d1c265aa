# Installation of the yoru package: headers, libraries and a yoruConfig.cmake exporting namespaced targets,
# one component per library that brings dependencies of its own: `compiler` (yoru::log, yoru::exchange and
# yoru::compiler, the standard library only), `model`, `package` (Cap'n Proto, zstd, OpenSSL) and `runner`.
#
# A library joins the package with one line after its add_library, in its own CMakeLists.txt:
#     yoru_install(yoru_model model)      # installed and exported as yoru::model, headers from include/
# A tool joins the same way and is installed to bin/ under its own name:
#     yoru_install(yoru tool)
# A library may keep `target_include_directories(<target> PUBLIC include)`: the directories it publishes
# are used from the source tree while building and from the install prefix once installed.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(YORU_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/yoru)

# The target is also known as yoru::<name> inside the build, the name it has after find_package.
function(yoru_install target name)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    add_executable(yoru::${name} ALIAS ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    return()
  endif()
  # The log facility and the exchange encoder come with the compiler: nothing uses one without it.
  set(component ${name})
  if(name STREQUAL "log" OR name STREQUAL "exchange")
    set(component compiler)
  endif()
  set_property(GLOBAL APPEND PROPERTY YORU_COMPONENTS ${component})
  add_library(yoru::${name} ALIAS ${target})
  # Consumers need C++23 for std::expected in every public header, whatever standard they default to.
  target_compile_features(${target} PUBLIC cxx_std_23)
  get_target_property(published ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(published)
    set(build_only)
    foreach(directory ${published})
      if(directory MATCHES "^\\$<")
        list(APPEND build_only "${directory}")
      else()
        list(APPEND build_only "$<BUILD_INTERFACE:${directory}>")
      endif()
      if(IS_DIRECTORY ${directory})
        install(DIRECTORY ${directory}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${build_only}")
  endif()
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${target} EXPORT yoru_${component}Targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# Called once, after every library has joined.
function(yoru_install_package)
  get_property(components GLOBAL PROPERTY YORU_COMPONENTS)
  list(REMOVE_DUPLICATES components)
  foreach(component ${components})
    install(EXPORT yoru_${component}Targets NAMESPACE yoru:: DESTINATION ${YORU_PACKAGE_DIR})
  endforeach()
  # Read by yoruConfig.cmake.in: the components this build installs.
  set(YORU_INSTALLED_COMPONENTS ${components})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/yoruConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/yoruConfig.cmake INSTALL_DESTINATION ${YORU_PACKAGE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/yoruConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/yoruConfig.cmake ${PROJECT_BINARY_DIR}/yoruConfigVersion.cmake
          DESTINATION ${YORU_PACKAGE_DIR})
endfunction()
