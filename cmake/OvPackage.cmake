# What `cmake --install` gives host programs: each deliverable's public
# headers under include/tollervy/<Component>/, the library with its SONAME
# links, a pkg-config file per library (lib/pkgconfig/<component>.pc) and the
# CMake package Tollervy:
#
#   find_package(Tollervy CONFIG REQUIRED COMPONENTS Karvond Melquist)
#   target_link_libraries(host PRIVATE Tollervy::Karvond Tollervy::Melquist)
#
# Install components: each deliverable is the component of its name (its
# library, headers, .pc file and Tollervy-<Component>.cmake); Tollervy is the
# programs with the sample rules; Common is the package file and its version
# file, which every install by component adds:
#
#   cmake --install <build> --prefix <dir> --component Melquist
#   cmake --install <build> --prefix <dir> --component Common
#
# ov_package_component(<Component> TARGET <library> HEADERS <dir or file>...
#                      [HEADER_DIRS <dir>...] [ARCHIVES <static library>...]
#                      [PC_REQUIRES <pkg-config module>...]
#                      [PC_REQUIRES_PRIVATE <pkg-config module>...] [PC_CFLAGS <flag>...]
#                      [PC_LIBS <flag>...] [DEPENDS <find_package name>...]
#                      [SETUP <cmake code>] [LINK <imported target>...]
#                      [ALSO_IN <component>...])
# HEADERS folders are installed with their contents (*.h, *.hpp); HEADER_DIRS
# keep their own folder name (headers that include each other as
# "core/x.h"). LINK names the imported targets the public headers need
# (found through DEPENDS, or made by the SETUP code the package runs first).
# PC_REQUIRES are what a host links because the public headers call into
# them; PC_REQUIRES_PRIVATE give only their compile flags (headers that name
# their types) and matter for static linking. A static TARGET is installed as an archive,
# followed on the link line by the ARCHIVES it needs (in that order).
# ALSO_IN names further components that bring this one whole (library,
# headers, .pc file, CMake fragment), for a library another one loads.
set(OV_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tollervy)
# An instrumented tree (asan, tsan presets) installs instrumented libraries:
# a host must link the same sanitizer runtime, so the package says so.
set(OV_PACKAGE_LINK_FLAGS "")
if(OV_SANITIZE)
  list(JOIN OV_SANITIZE "," _ov_san)
  set(OV_PACKAGE_LINK_FLAGS "-fsanitize=${_ov_san}")
  unset(_ov_san)
endif()
set_property(GLOBAL PROPERTY OV_PACKAGE_COMPONENTS "")

function(ov_package_component comp)
  cmake_parse_arguments(A "" "TARGET;SETUP" "HEADERS;HEADER_DIRS;ARCHIVES;PC_REQUIRES;PC_REQUIRES_PRIVATE;PC_CFLAGS;PC_LIBS;DEPENDS;LINK;ALSO_IN" ${ARGN})
  if(NOT TARGET ${A_TARGET})
    return()
  endif()
  set(incdir ${CMAKE_INSTALL_INCLUDEDIR}/tollervy/${comp})
  get_target_property(type ${A_TARGET} TYPE)
  set(archives ${A_TARGET} ${A_ARCHIVES})
  set(in ${comp})
  foreach(c ${A_ALSO_IN})
    # The component's own library rule is its library's; the others get theirs here.
    if(NOT type STREQUAL "STATIC_LIBRARY")
      install(TARGETS ${A_TARGET} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${c})
    endif()
    list(APPEND in ${c})
  endforeach()
  foreach(c ${in})
    foreach(h ${A_HEADERS})
      if(IS_DIRECTORY ${h})
        install(DIRECTORY ${h}/ DESTINATION ${incdir} COMPONENT ${c}
          FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
      else()
        install(FILES ${h} DESTINATION ${incdir} COMPONENT ${c})
      endif()
    endforeach()
    foreach(h ${A_HEADER_DIRS})
      install(DIRECTORY ${h} DESTINATION ${incdir} COMPONENT ${c}
        FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
    endforeach()
    if(type STREQUAL "STATIC_LIBRARY")
      install(TARGETS ${archives} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${c})
    endif()
  endforeach()

  # pkg-config: the library, its headers and what those headers need.
  string(TOLOWER ${comp} pcname)
  list(JOIN A_PC_REQUIRES " " requires)
  list(JOIN A_PC_REQUIRES_PRIVATE " " requires_private)
  if(requires_private)
    set(requires_private "\nRequires.private: ${requires_private}")
  endif()
  get_target_property(version ${A_TARGET} VERSION)
  if(NOT version)
    set(version ${PROJECT_VERSION})
  endif()
  set(libs "")
  foreach(a ${archives})
    get_target_property(name ${a} OUTPUT_NAME)
    if(NOT name)
      set(name ${a})
    endif()
    string(APPEND libs " -l${name}")
  endforeach()
  get_target_property(outname ${A_TARGET} OUTPUT_NAME)
  if(NOT outname)
    set(outname ${A_TARGET})
  endif()
  list(JOIN A_PC_CFLAGS " " cflags)
  list(JOIN A_PC_LIBS " " pclibs)
  set(pc ${CMAKE_BINARY_DIR}/pkgconfig/${pcname}.pc)
  file(WRITE ${pc}.in "prefix=@CMAKE_INSTALL_PREFIX@
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${incdir}

Name: ${comp}
Description: ${comp} library of the Tollervy vision stack
Version: ${version}
Requires: ${requires}${requires_private}
Cflags: -I\${includedir} ${cflags}
Libs: ${OV_PACKAGE_LINK_FLAGS} -L\${libdir}${libs} ${pclibs}
")
  # The prefix is known only when installing; the file is made in the build
  # tree (never in the folder `cmake --install` runs from).
  set(made ${CMAKE_BINARY_DIR}/pkgconfig/installed/${pcname}.pc)
  foreach(c ${in})
    install(CODE "configure_file(\"${pc}.in\" \"${made}\" @ONLY)
      file(INSTALL \"${made}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")" COMPONENT ${c})
  endforeach()

  # CMake: one file per component defining Tollervy::<Component>.
  set(deps "")
  foreach(d ${A_DEPENDS})
    string(APPEND deps "find_dependency(${d})\n")
  endforeach()
  set(libdir "\${_TOLLERVY_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
  if(type STREQUAL "STATIC_LIBRARY")
    # The archives it needs come right after it on the link line.
    set(extra "")
    set(link "")
    foreach(a ${A_ARCHIVES})
      string(APPEND extra "  add_library(Tollervy::_${a} STATIC IMPORTED)
  set_target_properties(Tollervy::_${a} PROPERTIES
    IMPORTED_LOCATION \"${libdir}/$<TARGET_FILE_NAME:${a}>\")
")
      list(APPEND link Tollervy::_${a})
    endforeach()
    list(APPEND link ${A_LINK})
    set(define "${extra}  add_library(Tollervy::${comp} STATIC IMPORTED)
  set_target_properties(Tollervy::${comp} PROPERTIES
    IMPORTED_LOCATION \"${libdir}/$<TARGET_FILE_NAME:${A_TARGET}>\"
    IMPORTED_LINK_INTERFACE_LANGUAGES CXX)")
  else()
    set(link ${A_LINK})
    set(define "  add_library(Tollervy::${comp} SHARED IMPORTED)
  set_target_properties(Tollervy::${comp} PROPERTIES
    IMPORTED_LOCATION \"${libdir}/$<TARGET_FILE_NAME:${A_TARGET}>\"
    IMPORTED_SONAME \"$<TARGET_SONAME_FILE_NAME:${A_TARGET}>\")")
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package/Tollervy-${comp}.cmake CONTENT
"# Tollervy::${comp}, the installed lib${outname}.
include(CMakeFindDependencyMacro)
${deps}${A_SETUP}
if(NOT TARGET Tollervy::${comp})
${define}
  set_target_properties(Tollervy::${comp} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"\${_TOLLERVY_PREFIX}/${incdir}\"
    INTERFACE_LINK_LIBRARIES \"${link}\"
    INTERFACE_LINK_OPTIONS \"${OV_PACKAGE_LINK_FLAGS}\")
endif()
")
  foreach(c ${in})
    install(FILES ${CMAKE_BINARY_DIR}/package/Tollervy-${comp}.cmake DESTINATION ${OV_PACKAGE_DIR} COMPONENT ${c})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY OV_PACKAGE_COMPONENTS ${comp})
endfunction()

# Writes TollervyConfig.cmake and its version file for the components made.
# They are the component Common, which every install by component adds: the
# package then finds the components installed beside it (a component's own
# file is part of that component).
function(ov_package_finish)
  get_property(comps GLOBAL PROPERTY OV_PACKAGE_COMPONENTS)
  file(RELATIVE_PATH up "/p/${OV_PACKAGE_DIR}" "/p")
  file(WRITE ${CMAKE_BINARY_DIR}/package/TollervyConfig.cmake
"# CMake package of the Tollervy libraries. Components: ${comps}.
get_filename_component(_TOLLERVY_PREFIX \"\${CMAKE_CURRENT_LIST_DIR}/${up}\" ABSOLUTE)
set(_tollervy_all ${comps})
set(_tollervy_installed \"\")
foreach(_c IN LISTS _tollervy_all)
  if(EXISTS \"\${CMAKE_CURRENT_LIST_DIR}/Tollervy-\${_c}.cmake\")
    list(APPEND _tollervy_installed \${_c})
  endif()
endforeach()
set(_tollervy_want \${Tollervy_FIND_COMPONENTS})
if(NOT _tollervy_want)
  set(_tollervy_want \${_tollervy_installed})
endif()
foreach(_c IN LISTS _tollervy_want)
  if(_c IN_LIST _tollervy_installed)
    include(\"\${CMAKE_CURRENT_LIST_DIR}/Tollervy-\${_c}.cmake\")
    set(Tollervy_\${_c}_FOUND TRUE)
  else()
    set(Tollervy_\${_c}_FOUND FALSE)
  endif()
endforeach()
foreach(_c IN LISTS _tollervy_want)
  if(NOT Tollervy_\${_c}_FOUND AND Tollervy_FIND_REQUIRED_\${_c})
    set(Tollervy_FOUND FALSE)
    if(_c IN_LIST _tollervy_all)
      set(Tollervy_NOT_FOUND_MESSAGE \"Tollervy component \${_c} is not installed (cmake --install <build> --component \${_c}; installed: \${_tollervy_installed})\")
    else()
      set(Tollervy_NOT_FOUND_MESSAGE \"Tollervy has no component \${_c} (it has: \${_tollervy_all})\")
    endif()
  endif()
endforeach()
unset(_c)
unset(_tollervy_want)
unset(_tollervy_installed)
unset(_tollervy_all)
")
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/TollervyConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/package/TollervyConfig.cmake
                ${CMAKE_BINARY_DIR}/package/TollervyConfigVersion.cmake
          DESTINATION ${OV_PACKAGE_DIR} COMPONENT Common)
endfunction()

set(S ${CMAKE_SOURCE_DIR})
# The processing handle's header names cv::Mat, but a host only ever holds a
# pointer to it: OpenCV's include path, none of its libraries.
# libMelquist opens libKarvond at run time by its unversioned name (no link
# dependency a host would see), and a camera host turns depth into points
# with it: the camera component brings Karvond whole (library with its name
# link, headers, karvond.pc, Tollervy::Karvond).
set(OV_KARVOND_ALSO_IN "")
if(TARGET Melquist)
  set(OV_KARVOND_ALSO_IN ALSO_IN Melquist)
endif()
ov_package_component(Karvond TARGET Karvond HEADERS ${S}/karvond/include ${S}/include/ov_state.h
  PC_REQUIRES nlohmann_json PC_REQUIRES_PRIVATE opencv4
  DEPENDS OpenCV nlohmann_json LINK opencv_core nlohmann_json::nlohmann_json ${OV_KARVOND_ALSO_IN})
unset(OV_KARVOND_ALSO_IN)
ov_package_component(Melquist TARGET Melquist HEADERS ${S}/CameraSDK/ZTAPI/include ${S}/include/ov_state.h)
# The point-cloud headers name PCL's cloud and point types and Eigen, nothing
# of OpenCV, PCL's search or its kd-tree.
foreach(v ovSelvaTrix SelvaTrix)
  ov_package_component(${v} TARGET ${v} HEADERS ${S}/pointcloud/include
    PC_REQUIRES eigen3 pcl_common PC_REQUIRES_PRIVATE opencv4 pcl_kdtree pcl_search
    DEPENDS OpenCV Eigen3 PCL LINK opencv_core Eigen3::Eigen \${PCL_LIBRARIES})
endforeach()
ov_package_component(ZorvuCommon TARGET ZorvuCommon HEADERS ${CMAKE_BINARY_DIR}/inference/proto/gen
  PC_REQUIRES protobuf DEPENDS Protobuf LINK protobuf::libprotobuf)
# Results and arguments that hold a cv::Mat: a host frees them, so it links
# OpenCV's core library (as the CMake package does), not every OpenCV module.
set(OV_PC_OPENCV_CORE PC_REQUIRES_PRIVATE opencv4 PC_LIBS -lopencv_core)
ov_package_component(ZorvuV3 TARGET ZorvuV3 HEADERS ${S}/inference/backend_v3/include
  ${OV_PC_OPENCV_CORE} DEPENDS OpenCV LINK opencv_core)
ov_package_component(ZorvuLite TARGET ZorvuLite HEADERS ${S}/inference/backend_lite/include
  ${OV_PC_OPENCV_CORE} DEPENDS OpenCV LINK opencv_core)
ov_package_component(Pramfel TARGET Pramfel HEADERS ${S}/inference/npu_runner/include ${S}/inference/backend_lite/include
  ${OV_PC_OPENCV_CORE} DEPENDS OpenCV LINK opencv_core)
ov_package_component(ZorvuV2 TARGET ZorvuV2 HEADERS ${S}/inference/front/include)
ov_package_component(Sorbanet TARGET Sorbanet HEADERS ${S}/detection/include
  PC_REQUIRES eigen3 pcl_common ${OV_PC_OPENCV_CORE}
  DEPENDS OpenCV Eigen3 PCL LINK opencv_core Eigen3::Eigen \${PCL_LIBRARIES})
unset(OV_PC_OPENCV_CORE)
ov_package_component(QuorlHarbent TARGET QuorlHarbent HEADERS ${S}/docking/include)
# The dispatcher runs inside the host program: a static, position-independent
# archive with the module logging and the event loop it needs. Its headers
# include each other by folder ("core/ResultDispatcher.h").
set(RD ${S}/ResultDispatcher)
ov_package_component(ResultDispatcher TARGET ResultDispatcher
  HEADER_DIRS ${RD}/core ${RD}/config ${RD}/wire ${RD}/net ${RD}/triggers ${RD}/publishers ${RD}/rules
  HEADERS ${RD}/log ${S}/platform/mongoose/mongoose.h
  ARCHIVES ov_module_log ov_mongoose
  PC_REQUIRES nlohmann_json fmt libmodbus PC_CFLAGS -DSPDLOG_FMT_EXTERNAL PC_LIBS -pthread
  DEPENDS Threads spdlog nlohmann_json
  SETUP "find_dependency(PkgConfig)
if(NOT TARGET PkgConfig::TOLLERVY_LIBMODBUS)
  pkg_check_modules(TOLLERVY_LIBMODBUS REQUIRED QUIET IMPORTED_TARGET GLOBAL libmodbus)
endif()"
  LINK spdlog::spdlog_header_only nlohmann_json::nlohmann_json Threads::Threads PkgConfig::TOLLERVY_LIBMODBUS)
unset(RD)
unset(S)
ov_package_finish()
