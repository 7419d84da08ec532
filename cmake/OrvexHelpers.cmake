# Shared build helpers.

set(ORVEX_WARNINGS -Wall -Wextra)

# orvex_layer(<target> <dir> [DEPS libs...])
# A library (static, or shared in sanitizer builds) from <dir>/src/*.cpp with the public include folder <dir>/include.
function(orvex_layer target dir)
  cmake_parse_arguments(L "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  if(_srcs)
    add_library(${target} ${ORVEX_LIBRARY_KIND} ${_srcs})
    target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_compile_options(${target} PRIVATE ${ORVEX_WARNINGS})
    target_link_libraries(${target} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir}/include)
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
endfunction()

# orvex_tests_in(<dir> LIBS libs... [INCLUDES dirs...] [DEPENDS targets...])
# One test program per *_test.cpp in <dir> or a folder under it (support/ holds shared sources,
# compiled into each program). Labels come from the file name:
# *_e2e_test.cpp -> e2e, *_concurrency_test.cpp -> concurrency (also run under TSan).
# DEPENDS: programs a test runs (built first); INCLUDES: extra private include folders.
function(orvex_tests_in dir)
  cmake_parse_arguments(T "" "" "LIBS;INCLUDES;DEPENDS" ${ARGN})
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  list(FILTER _tests EXCLUDE REGEX "/support/")
  file(GLOB _support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  foreach(_t ${_tests})
    get_filename_component(_name ${_t} NAME_WE)
    set(_labels unit)
    if(_name MATCHES "_e2e_test$")
      set(_labels e2e)
    elseif(_name MATCHES "_concurrency_test$")
      set(_labels concurrency)
    endif()
    if(ORVEX_ONLY_CONCURRENCY_TESTS AND NOT _labels STREQUAL "concurrency")
      continue()
    endif()
    add_executable(${_name} ${_t} ${_support})
    target_compile_options(${_name} PRIVATE ${ORVEX_WARNINGS})
    target_include_directories(${_name} PRIVATE ${dir} ${CMAKE_SOURCE_DIR}/tests/common ${T_INCLUDES})
    foreach(_dep ${T_DEPENDS})
      if(TARGET ${_dep})
        add_dependencies(${_name} ${_dep})
      endif()
    endforeach()
    target_link_libraries(${_name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${_name} PRIVATE
      ORVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORVEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # The test programs' own code leaves out UBSan's null and alignment checks, a third of its
    # compile time: the layers they test keep every check, and a null access in a test faults
    # under ASan all the same.
    if(ORVEX_SANITIZE STREQUAL "address")
      target_compile_options(${_name} PRIVATE -fno-sanitize=alignment,null)
    endif()
    # `make test` runs several tests to a core: most wait on threads, timers, the gateway or
    # the simulated broker. A concurrency test keeps its threads busy and takes a whole core's
    # worth of ctest slots. The longest programs (the soak's) start first, then the other
    # end-to-end ones, so none runs alone at the end.
    # A soak day takes 2-4 minutes alone and waits on every step: its limit leaves room for a
    # loaded machine.
    set(_processors 1)
    set(_cost 1)
    set(_timeout 300)
    if(_labels STREQUAL "concurrency")
      set(_processors ${ORVEX_TEST_SLOTS_PER_CORE})
    elseif(_name MATCHES "_soak")
      set(_cost 100)
      set(_timeout 900)
    elseif(_labels STREQUAL "e2e")
      set(_cost 10)
    endif()
    gtest_discover_tests(${_name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 30
      PROPERTIES LABELS "${_labels}" TIMEOUT ${_timeout} PROCESSORS ${_processors} COST ${_cost})
  endforeach()
endfunction()
