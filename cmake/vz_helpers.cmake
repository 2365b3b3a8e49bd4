# Helpers shared by the library, test, fuzz and bench trees.

# vz_library(<target> [DIRS <dir>...] [FLAT <dir>...] [LINKS <libs>...])
# A static library made of every .cpp below each DIRS folder (recursively) and directly in
# each FLAT folder; the folders are relative to src/lib. Without DIRS and FLAT it is the
# calling folder, recursively. Headers are included by their path below src/lib
# ("libpal/string/str_safe.h"). Which library may include which is the layer order of
# scripts/layers.txt, checked by scripts/check_layers.py.
function(vz_library target)
    cmake_parse_arguments(ARG "" "" "DIRS;FLAT;LINKS" ${ARGN})
    set(sources)
    if(NOT ARG_DIRS AND NOT ARG_FLAT)
        file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    endif()
    foreach(dir ${ARG_DIRS})
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/lib/${dir}/*.cpp)
        list(APPEND sources ${found})
    endforeach()
    foreach(dir ${ARG_FLAT})
        file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/lib/${dir}/*.cpp)
        list(APPEND sources ${found})
    endforeach()
    if(sources)
        add_library(${target} STATIC ${sources})
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src/lib)
        target_link_libraries(${target} PUBLIC ${ARG_LINKS})
        target_compile_options(${target} PRIVATE ${VZ_LIB_WARNINGS})
    else()
        # A layer whose folders hold no code yet still links like the others.
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src/lib)
        target_link_libraries(${target} INTERFACE ${ARG_LINKS})
    endif()
endfunction()

# vz_test_dir(<name> [LINKS <libs>...])
# test/<name>/*_test.cpp    -> executable test_<name>
# test/<name>/*_mt_test.cpp -> executable test_<name>_mt, labelled "concurrency"
#                              (the ThreadSanitizer preset runs only these)
function(vz_test_dir name)
    cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp)
    file(GLOB mt CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_mt_test.cpp)
    set(single ${all})
    if(mt)
        list(REMOVE_ITEM single ${mt})
    endif()
    if(single)
        add_executable(test_${name} ${single})
        target_link_libraries(test_${name} PRIVATE vztest_support ${ARG_LINKS} GTest::gtest_main GTest::gmock)
        gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             PROPERTIES LABELS unit TIMEOUT 300)
    endif()
    if(mt)
        add_executable(test_${name}_mt ${mt})
        target_link_libraries(test_${name}_mt PRIVATE vztest_support ${ARG_LINKS} GTest::gtest_main GTest::gmock)
        gtest_discover_tests(test_${name}_mt DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             PROPERTIES LABELS concurrency TIMEOUT 600)
    endif()
endfunction()

# vz_soname(<var> <library> [<pkg-config library dirs>...])
# The file name the dynamic loader resolves for the library (its SONAME, "libcurl.so.4"),
# read from the library the build compiles against, so that a module loading it on first
# use asks for the very version whose header it was compiled with.
function(vz_soname var lib)
    find_library(vz_soname_path_${lib} NAMES ${lib} HINTS ${ARGN} REQUIRED)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${vz_soname_path_${lib}}
                    OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT dump MATCHES "SONAME +([^ \r\n]+)")
        message(FATAL_ERROR "no SONAME in ${vz_soname_path_${lib}}")
    endif()
    set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
