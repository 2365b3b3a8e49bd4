# Helpers shared by the library, test, fuzz and bench trees.

# vz_library(<target> [LINKS <libs>...])
# One static library per src/lib/* folder, made of every .cpp below the folder.
# Headers are included by their path below src/lib ("libpal/string/str_safe.h").
function(vz_library target)
    cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src/lib)
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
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
