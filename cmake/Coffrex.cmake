# coffrex_library(NAME DIR DEPS...)
# A static library of every .cpp in DIR. Headers are included relative to
# lib/Keelbase/src (the utility library) or src/ (e.g. "common/Logger.h").
function(coffrex_library name dir)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    if(sources)
        add_library(${name} STATIC ${sources})
        set(scope PUBLIC)
    else()
        add_library(${name} INTERFACE)
        set(scope INTERFACE)
    endif()
    target_include_directories(${name} ${scope}
        ${CMAKE_SOURCE_DIR}/lib/Keelbase/src
        ${CMAKE_SOURCE_DIR}/src
        ${CMAKE_SOURCE_DIR}/tools/board-emulator/src)
    target_link_libraries(${name} ${scope} ${ARGN})
endfunction()

# coffrex_tests(DIR DEPS...)
# One GoogleTest executable per tests/DIR/*_test.cpp, so that a failing or
# hanging file is reported on its own. Files named fuzz_*.cpp define
# LLVMFuzzerTestOneInput and run under the bounded random driver, or, with
# COFFREX_LIBFUZZER, are libFuzzer programs (and the only targets made).
function(coffrex_tests dir)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/fuzz_*.cpp)
    if(COFFREX_LIBFUZZER)
        foreach(src ${fuzzers})
            get_filename_component(base ${src} NAME_WE)
            set(target ${dir}_${base})
            add_executable(${target} ${src} $<TARGET_OBJECTS:quietconsole>)
            target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
            target_link_libraries(${target} PRIVATE ${ARGN} ${CMAKE_DL_LIBS})
            target_link_options(${target} PRIVATE -fsanitize=fuzzer)
            add_dependencies(fuzzers ${target})
        endforeach()
        return()
    endif()

    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
    file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/support/*.cpp)
    foreach(src ${tests})
        get_filename_component(base ${src} NAME_WE)
        set(target ${dir}_${base})
        add_executable(${target} ${src} ${helpers} $<TARGET_OBJECTS:quietconsole>)
        target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
        target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main ${CMAKE_DL_LIBS})
        # Service copies run with it preloaded.
        add_dependencies(${target} quietconsole_preload)
        target_compile_definitions(${target} PRIVATE
            COFFREX_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/data"
            COFFREX_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
        # Listing a sanitizer build's tests on a loaded machine can take a while.
        gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
            WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
            PROPERTIES TIMEOUT 300)
    endforeach()

    foreach(src ${fuzzers})
        get_filename_component(base ${src} NAME_WE)
        set(target ${dir}_${base})
        # The log is opened without the console fallback here too: a target
        # that logs must not write every line to the machine's console.
        add_executable(${target} ${src} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_driver.cpp $<TARGET_OBJECTS:quietconsole>)
        target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
        target_link_libraries(${target} PRIVATE ${ARGN} ${CMAKE_DL_LIBS})
        add_dependencies(fuzzers ${target})
        add_test(NAME ${target} COMMAND ${target} 20000)
        set_tests_properties(${target} PROPERTIES TIMEOUT 300)
    endforeach()
endfunction()
