# The profile-guided build (QUORIX_PGO). Included by CMakeLists.txt, it adds a
# step that builds an instrumented twin of the module (the project configured
# again in the build folder's profile/build) and trains it: the interpreter
# CMake found runs cmake/profile_training.py on the twin. The module itself is
# then compiled with the profile that run wrote.
#
# The module's compiler flags for the profile come from a response file that
# the training step writes: the profile's flags after a good run, nothing
# after a failed one (the twin does not load, crashes, writes no profile), so
# a build that cannot train is the plain build, with a warning, never a failed
# one. Run as `cmake -P` this file is that step (the end of the file).

if(NOT CMAKE_SCRIPT_MODE_FILE)

# quorix_profile_guided(TARGET): makes TARGET's build profile-guided, or warns
# and leaves it plain where this compiler or this build cannot be trained.
function(quorix_profile_guided target)
  set(why "")
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set(why "profile-guided builds are made with GCC and clang, not ${CMAKE_CXX_COMPILER_ID}")
  elseif(CMAKE_CROSSCOMPILING)
    set(why "a cross build cannot run the module to train it")
  elseif(QUORIX_SANITIZE OR QUORIX_SANITIZE_THREAD OR QUORIX_FAULT_INJECTION)
    set(why "the sanitizer and fault-injection builds are test builds")
  endif()

  set(dir "${CMAKE_CURRENT_BINARY_DIR}/profile")
  set(data "${dir}/data")
  include(CheckCXXSourceCompiles)
  if(NOT why AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Counters updated atomically: the training runs threads, and a
    # free-threaded interpreter runs them at once.
    set(instrument "-fprofile-generate=${data}" -fprofile-update=atomic)
    # Code the training does not reach keeps the plain build's optimization
    # (rather than being compiled for size); a function without a profile,
    # or with a stale one, warns without failing a -Werror build. So do the
    # warnings that follow what the optimizers inline, which the profile
    # changes (GCC 16 finds values "maybe uninitialized" in code it inlined
    # deeper); the plain builds hold the sources to them.
    set(use "-fprofile-use=${data}" -fprofile-partial-training -Wmissing-profile
            -Wno-error=missing-profile -Wno-error=coverage-mismatch -Wno-error=maybe-uninitialized
            -Wno-error=array-bounds -Wno-error=stringop-overflow)
    set(checked_use ${use})
    set(profdata "")
  elseif(NOT why)
    set(instrument -fprofile-instr-generate)
    set(use "-fprofile-instr-use=${data}/module.profdata"
            -Wno-error=profile-instr-out-of-date -Wno-error=profile-instr-unprofiled)
    # (clang reads the profile when the flags are checked; it does not exist yet)
    list(SUBLIST use 1 -1 checked_use)
    # The merge tool of the compiler's own release reads its raw profiles.
    string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
    get_filename_component(compiler_dir "${CMAKE_CXX_COMPILER}" DIRECTORY)
    find_program(QUORIX_LLVM_PROFDATA NAMES llvm-profdata-${major} llvm-profdata
                 HINTS "${compiler_dir}" /usr/lib/llvm-${major}/bin)
    set(profdata "${QUORIX_LLVM_PROFDATA}")
    if(APPLE AND NOT profdata)
      execute_process(COMMAND xcrun --find llvm-profdata OUTPUT_VARIABLE profdata
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(NOT profdata)
      set(why "no llvm-profdata found to merge clang's profile")
    endif()
  endif()
  if(NOT why)
    string(REPLACE ";" " " CMAKE_REQUIRED_FLAGS "${instrument}")
    set(CMAKE_REQUIRED_LINK_OPTIONS ${instrument})
    check_cxx_source_compiles("int main() { return 0; }" QUORIX_CAN_INSTRUMENT)
    string(REPLACE ";" " " CMAKE_REQUIRED_FLAGS "${checked_use}")
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    check_cxx_source_compiles("int main() { return 0; }" QUORIX_CAN_USE_PROFILE)
    if(NOT (QUORIX_CAN_INSTRUMENT AND QUORIX_CAN_USE_PROFILE))
      set(why "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} cannot build with ${instrument} and then ${use}")
    endif()
  endif()
  if(why)
    message(WARNING "QUORIX_PGO: ${why}; building the module without a profile.")
    return()
  endif()

  # The twin: the same project configured again in profile/build, with the
  # same settings but the instrumentation, so that its objects lie at the
  # same paths under its folder as the module's under this one. GCC tells a
  # function's profile by the object's path too.
  get_cmake_property(names CACHE_VARIABLES)
  set(cache "")
  foreach(name IN LISTS names)
    get_property(type CACHE ${name} PROPERTY TYPE)
    if(NOT type MATCHES "INTERNAL|STATIC" AND NOT name STREQUAL "QUORIX_PGO")
      string(APPEND cache "set(${name} [==[$CACHE{${name}}]==] CACHE ${type} \"\" FORCE)\n")
    endif()
  endforeach()
  string(JOIN " " flags ${CMAKE_CXX_FLAGS} ${instrument})
  string(JOIN " " link_flags ${CMAKE_MODULE_LINKER_FLAGS} ${instrument})
  string(APPEND cache "set(CMAKE_CXX_FLAGS [==[${flags}]==] CACHE STRING \"\" FORCE)\n"
                      "set(CMAKE_MODULE_LINKER_FLAGS [==[${link_flags}]==] CACHE STRING \"\" FORCE)\n"
                      "set(QUORIX_PGO OFF CACHE BOOL \"\" FORCE)\n")
  # Written only when it changes, so that a reconfigure alone does not train again.
  file(CONFIGURE OUTPUT "${dir}/twin-cache.cmake" CONTENT "@cache@" @ONLY)

  # The flags a good training run hands on, one quoted flag a line (a path
  # may hold spaces), and the file the module reads them from.
  list(JOIN use "\"\n\"" use_lines)
  file(WRITE "${dir}/use-flags.rsp" "\"${use_lines}\"\n")
  set(rsp "${dir}/module-flags.rsp")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/*")
  add_custom_command(OUTPUT "${rsp}"
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${PROJECT_SOURCE_DIR}" "-DTWIN=${dir}/build" "-DCACHE=${dir}/twin-cache.cmake"
            "-DGENERATOR=${CMAKE_GENERATOR}"
            "-DPYTHON=${Python_EXECUTABLE}" "-DMODULE=${dir}/build/$<TARGET_FILE_NAME:${target}>"
            "-DTARGET=${target}" "-DDATA=${data}" "-DPROFDATA=${profdata}" "-DPREFIX=${CMAKE_CURRENT_BINARY_DIR}"
            "-DUSE=${dir}/use-flags.rsp" "-DOUT=${rsp}" -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS ${sources} "${PROJECT_SOURCE_DIR}/CMakeLists.txt" "${dir}/twin-cache.cmake"
            "${PROJECT_SOURCE_DIR}/cmake/profile_training.py" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Building and training the instrumented module for the profile-guided build"
    VERBATIM)
  add_custom_target(${target}_profile DEPENDS "${rsp}")
  # The module compiles after the training, and again after each training:
  # the flags file is a dependency of its objects (of each source, or of the
  # one file CMake's unity build makes of them).
  add_dependencies(${target} ${target}_profile)
  target_compile_options(${target} PRIVATE "@${rsp}")
  get_target_property(target_sources ${target} SOURCES)
  list(APPEND target_sources "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/Unity/unity_0_cxx.cxx")
  set_property(SOURCE ${target_sources} APPEND PROPERTY OBJECT_DEPENDS "${rsp}")
  # A wheel says whether its module was compiled with the profile (read by
  # bench/installed_build.py); that is known once the training has run.
  if(SKBUILD_METADATA_DIR)
    install(CODE "file(READ [==[${rsp}]==] flags)
if(flags)
  file(WRITE [==[${SKBUILD_METADATA_DIR}/quorix-build.txt]==] \"profile-guided\\n\")
endif()")
  endif()
  message(STATUS "QUORIX_PGO: the module is trained with ${Python_EXECUTABLE} and built with its profile")
endfunction()

return()
endif()

# cmake -P: the training step. Runs the training script on the instrumented
# module; after a good run it readies the profile for the module's compile
# and writes USE's flags to OUT, otherwise it warns and writes OUT empty.
# A failed build's or run's output, shortened to its end, which says why.
macro(quorix_keep_end variable)
  string(LENGTH "${${variable}}" length)
  if(length GREATER 4000)
    math(EXPR start "${length} - 4000")
    string(SUBSTRING "${${variable}}" ${start} -1 ${variable})
    set(${variable} "...${${variable}}")
  endif()
endmacro()

function(quorix_train)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${TWIN}" -G "${GENERATOR}" -C "${CACHE}"
                  RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(code EQUAL 0)
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${TWIN}" --target "${TARGET}"
                    RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output)
  endif()
  if(NOT code EQUAL 0)
    quorix_keep_end(output)
    set(failure "the instrumented module did not build:\n${output}" PARENT_SCOPE)
    return()
  endif()
  file(REMOVE_RECURSE "${DATA}")
  file(MAKE_DIRECTORY "${DATA}")
  # clang writes its raw profile where this says; GCC into DATA, as compiled.
  set(ENV{LLVM_PROFILE_FILE} "${DATA}/train-%p.profraw")
  execute_process(COMMAND "${PYTHON}" -I "${SOURCE}/cmake/profile_training.py" "${MODULE}" RESULT_VARIABLE code
                  OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 600)
  if(NOT code EQUAL 0)
    quorix_keep_end(output)
    set(failure "the training run failed (${code}):\n${output}" PARENT_SCOPE)
    return()
  endif()
  if(PROFDATA)
    file(GLOB raw "${DATA}/*.profraw")
    if(NOT raw)
      set(failure "the training run wrote no profile" PARENT_SCOPE)
      return()
    endif()
    execute_process(COMMAND "${PROFDATA}" merge "--output=${DATA}/module.profdata" ${raw}
                    RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT code EQUAL 0)
      set(failure "llvm-profdata could not merge the profile:\n${output}" PARENT_SCOPE)
    endif()
    return()
  endif()
  # GCC names each object's profile after the object's path (nested under
  # DATA, or with its slashes turned into '#'): the twin's folder in that
  # path becomes the module's, where the module's objects lie.
  file(GLOB_RECURSE counts RELATIVE "${DATA}" "${DATA}/*.gcda")
  if(NOT counts)
    set(failure "the training run wrote no profile" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "^/+" "" twin_nested "${TWIN}/")
  string(REGEX REPLACE "^/+" "" prefix_nested "${PREFIX}/")
  string(REPLACE "/" "#" twin_mangled "${TWIN}/")
  string(REPLACE "/" "#" prefix_mangled "${PREFIX}/")
  foreach(count IN LISTS counts)
    string(REPLACE "${twin_mangled}" "${prefix_mangled}" moved "${count}")
    string(REPLACE "${twin_nested}" "${prefix_nested}" moved "${moved}")
    get_filename_component(folder "${DATA}/${moved}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(RENAME "${DATA}/${count}" "${DATA}/${moved}")
  endforeach()
endfunction()

set(failure "")
quorix_train()
if(failure)
  message(WARNING "QUORIX_PGO: ${failure}\nBuilding the module without a profile.")
  file(WRITE "${OUT}" "")
else()
  file(READ "${USE}" flags)
  file(WRITE "${OUT}" "${flags}")
  message(STATUS "QUORIX_PGO: trained; the module is compiled with the profile")
endif()
