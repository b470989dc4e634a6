# Installs the build tree into a scratch prefix, then builds and runs tiny
# C programs against it: through find_package(qelsdk) with the static and with
# the shared library (public_api_test.c, and pki_api_test.c for the X.509
# side), and with the flags pkg-config gives (the shared one,
# and with --static the static one). Then, each in a fresh account (an empty
# HOME, no QELPATH): the README's example exactly as README.md shows it, and
# fresh_home.c (a key generated, committed, a message encrypted, signed and
# decoded, with no entropy call), linked both ways. A C++ program that keeps
# the standard containers beside the SDK (containers.cpp) is linked the
# same ways, with the build's C++ compiler and with each of g++ and clang++
# that is installed: through find_package, and by the README's static line.
# Run with cmake -P and -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DC_COMPILER=
# -DCXX_COMPILER= -DNM= -DREADELF=.
set(prefix ${WORK_DIR}/prefix)
set(source ${SOURCE_DIR}/tests/c/public_api_test.c)
set(pki_source ${SOURCE_DIR}/tests/c/pki_api_test.c)
set(cxx_source ${SOURCE_DIR}/tests/consumer/containers.cpp)
set(keys ${SOURCE_DIR}/tests/keys/data)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/home)
set(ENV{QELPATH} ${WORK_DIR}/home)
set(ENV{HOME} ${WORK_DIR}/home)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(header qelSDK.h qelContext.h qelErrors.h qelPKI.h qelX509.h)
  if(NOT EXISTS ${prefix}/include/qelsdk/${header})
    message(FATAL_ERROR "${header} was not installed")
  endif()
endforeach()
file(GLOB_RECURSE internal ${prefix}/*Internal.h ${prefix}/*qelTestHooks.h ${prefix}/*qelHelpers.h)
if(internal)
  message(FATAL_ERROR "internal headers were installed: ${internal}")
endif()

# The installed library carries none of the test-only switches.
if(NM)
  file(GLOB_RECURSE lib ${prefix}/libqelsdk.a)
  execute_process(COMMAND ${NM} -C --defined-only ${lib} OUTPUT_VARIABLE symbols)
  string(REGEX MATCHALL "[A-Za-z_]*(ForTesting|ForceStandIn|qelRandomSourcesConfigure)[A-Za-z_]*"
         hooks "${symbols}")
  if(hooks)
    message(FATAL_ERROR "the installed library has test switches: ${hooks}")
  endif()
  if(NOT symbols MATCHES "qelSDKInit")
    message(FATAL_ERROR "cannot read the installed library's symbols")
  endif()
  # Only what the headers declare is global in it.
  run(${CMAKE_COMMAND} -DLIBRARY=${lib} -DNM=${NM} -DSOURCE_DIR=${SOURCE_DIR} -DSTATIC=ON
      -P ${SOURCE_DIR}/tests/c/exported_symbols.cmake)
endif()

# The shared library under its soname, with the development link beside it.
file(GLOB_RECURSE sonames ${prefix}/libqelsdk.so.1)
file(GLOB_RECURSE devlinks ${prefix}/libqelsdk.so)
if(NOT sonames OR NOT devlinks)
  message(FATAL_ERROR "libqelsdk.so and libqelsdk.so.1 were not installed")
endif()
# A dynamic-section entry (SONAME, NEEDED) of the file that names
# libqelsdk.so.1: the library's soname, and what a program linked with the
# shared library (not the static one) loads.
function(expect_dynamic file entry)
  if(READELF)
    execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic)
    if(NOT dynamic MATCHES "${entry}\\)[^\n]*libqelsdk\\.so\\.1")
      message(FATAL_ERROR "${file} has no ${entry} libqelsdk.so.1:\n${dynamic}")
    endif()
  endif()
endfunction()
expect_dynamic(${sonames} SONAME)

# find_package
# The C++ compilers a program may come with: the build's, and g++ and
# clang++ where installed, each once.
set(cxx_compilers)
set(cxx_seen)
foreach(candidate ${CXX_COMPILER} g++ clang++)
  find_program(found_${candidate} NAMES ${candidate})
  if(NOT found_${candidate})
    continue()
  endif()
  file(REAL_PATH ${found_${candidate}} real)
  list(FIND cxx_seen ${real} seen)
  if(seen LESS 0)
    list(APPEND cxx_seen ${real})
    list(APPEND cxx_compilers ${found_${candidate}})
  endif()
endforeach()
if(NOT cxx_compilers)
  message(FATAL_ERROR "no C++ compiler to build the C++ consumer with")
endif()
list(GET cxx_compilers 0 first_cxx)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${first_cxx}
    -DQEL_CONSUMER_SOURCE=${source} -DQEL_CONSUMER_PKI_SOURCE=${pki_source} -DQEL_CONSUMER_KEYS_DIR=${keys}
    -DQEL_CONSUMER_CXX_SOURCE=${cxx_source} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
expect_dynamic(${WORK_DIR}/build/consumer_shared NEEDED)
run(${WORK_DIR}/build/consumer_shared)
run(${WORK_DIR}/build/pki_consumer)
expect_dynamic(${WORK_DIR}/build/pki_consumer_shared NEEDED)
run(${WORK_DIR}/build/pki_consumer_shared)
# The C++ program with every compiler: the first one's build is above.
set(cxx_build_dirs ${WORK_DIR}/build)
set(other_cxx)
list(LENGTH cxx_compilers cxx_count)
if(cxx_count GREATER 1) # one compiler found (or both behind one wrapper): nothing more to build
  list(SUBLIST cxx_compilers 1 -1 other_cxx)
endif()
set(index 1)
foreach(compiler ${other_cxx})
  set(dir ${WORK_DIR}/build-cxx-${index})
  math(EXPR index "${index} + 1")
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${dir}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${compiler}
      -DQEL_CONSUMER_SOURCE=${source} -DQEL_CONSUMER_PKI_SOURCE=${pki_source} -DQEL_CONSUMER_KEYS_DIR=${keys}
      -DQEL_CONSUMER_CXX_SOURCE=${cxx_source} -DCMAKE_BUILD_TYPE=Release)
  run(${CMAKE_COMMAND} --build ${dir} --target cxx_consumer cxx_consumer_shared)
  list(APPEND cxx_build_dirs ${dir})
endforeach()
foreach(dir ${cxx_build_dirs})
  run(${dir}/cxx_consumer ${keys})
  expect_dynamic(${dir}/cxx_consumer_shared NEEDED)
  run(${dir}/cxx_consumer_shared ${keys})
endforeach()

# pkg-config
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB_RECURSE pc ${prefix}/qelsdk.pc)
  if(NOT pc)
    message(FATAL_ERROR "qelsdk.pc was not installed")
  endif()
  get_filename_component(pcdir ${pc} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pcdir})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qelsdk RESULT_VARIABLE rc
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know qelsdk")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  get_filename_component(libdir ${sonames} DIRECTORY)
  run(${C_COMPILER} -std=c11 "-DQEL_TEST_KEYS_DIR=\"${keys}\"" ${source} -o ${WORK_DIR}/consumer_pc ${flags}
      -Wl,-rpath,${libdir})
  expect_dynamic(${WORK_DIR}/consumer_pc NEEDED)
  run(${WORK_DIR}/consumer_pc)
  # What a static link needs beyond the library: its private dependencies,
  # never -static, which would link the C library statically too. With the
  # archive named first (as the README shows) the program needs no
  # libqelsdk.so.1 and loads the C library.
  execute_process(COMMAND ${PKG_CONFIG} --static --libs qelsdk OUTPUT_VARIABLE static
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT static MATCHES "-lstdc\\+\\+" OR NOT static MATCHES "-lz")
    message(FATAL_ERROR "pkg-config --static does not name the private dependencies: ${static}")
  endif()
  if(static MATCHES "(^| )-static( |$)")
    message(FATAL_ERROR "pkg-config --static links the whole program statically: ${static}")
  endif()
  separate_arguments(static UNIX_COMMAND "${static}")
  execute_process(COMMAND ${PKG_CONFIG} --variable=libdir qelsdk OUTPUT_VARIABLE pc_libdir
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(static -Wl,--as-needed ${pc_libdir}/libqelsdk.a ${static})
  run(${C_COMPILER} -std=c11 "-DQEL_TEST_KEYS_DIR=\"${keys}\"" ${source} -o ${WORK_DIR}/consumer_pc_static ${static}
      -I${prefix}/include/qelsdk)
  if(READELF)
    execute_process(COMMAND ${READELF} -d ${WORK_DIR}/consumer_pc_static OUTPUT_VARIABLE dynamic)
    if(dynamic MATCHES "libqelsdk")
      message(FATAL_ERROR "pkg-config --static linked the shared library:\n${dynamic}")
    endif()
    if(NOT dynamic MATCHES "NEEDED\\)[^\n]*libc\\.so")
      message(FATAL_ERROR "pkg-config --static linked the C library statically:\n${dynamic}")
    endif()
  endif()
  run(${WORK_DIR}/consumer_pc_static)

  # The README's static line for a C++ program, as written there, with
  # every C++ compiler in place of its g++.
  file(READ ${SOURCE_DIR}/README.md readme)
  if(NOT readme MATCHES "\n    g\\+\\+ (app\\.cpp -o app [^\n]*libqelsdk\\.a[^\n]*)\n")
    message(FATAL_ERROR "README.md has no static build line for a C++ program")
  endif()
  set(cxx_line "${CMAKE_MATCH_1}")
  set(index 0)
  foreach(compiler ${cxx_compilers})
    set(dir ${WORK_DIR}/readme-cxx-${index})
    math(EXPR index "${index} + 1")
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir})
    configure_file(${cxx_source} ${dir}/app.cpp COPYONLY)
    execute_process(COMMAND sh -c "${compiler} ${cxx_line}" WORKING_DIRECTORY ${dir}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "a C++ program does not link with the README's static line and ${compiler}:\n${out}\n${err}")
    endif()
    if(READELF)
      execute_process(COMMAND ${READELF} -d ${dir}/app OUTPUT_VARIABLE dynamic)
      if(dynamic MATCHES "libqelsdk")
        message(FATAL_ERROR "the README's static line linked the shared library:\n${dynamic}")
      endif()
    endif()
    run(${dir}/app ${keys})
  endforeach()

  # A first run in a fresh account, with no QELPATH (and the library found
  # through LD_LIBRARY_PATH unless the program carries its own path).
  function(in_fresh_home name)
    set(home ${WORK_DIR}/fresh-${name})
    file(REMOVE_RECURSE ${home})
    file(MAKE_DIRECTORY ${home})
    set(ENV{HOME} ${home})
    unset(ENV{QELPATH})
    if(NOT name STREQUAL "readme")
      set(ENV{LD_LIBRARY_PATH} ${libdir})
    endif()
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    unset(ENV{LD_LIBRARY_PATH})
    set(ENV{HOME} ${WORK_DIR}/home)
    set(ENV{QELPATH} ${WORK_DIR}/home)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "failed (${rc}) in a fresh account: ${ARGN}\n${out}\n${err}")
    endif()
    message(STATUS "${out}")
    set(fresh_out "${out}" PARENT_SCOPE)
  endfunction()

  # The README's example: its C block and its build line, as written there.
  file(READ ${SOURCE_DIR}/README.md readme)
  string(FIND "${readme}" "```c\n" start)
  if(start LESS 0)
    message(FATAL_ERROR "README.md has no C example")
  endif()
  math(EXPR start "${start} + 5")
  string(SUBSTRING "${readme}" ${start} -1 rest)
  string(FIND "${rest}" "```" end)
  string(SUBSTRING "${rest}" 0 ${end} example)
  if(NOT readme MATCHES "\n    (gcc -Wall -Wextra -Werror [^\n]*)\n    (\\./[a-z0-9]+)\n")
    message(FATAL_ERROR "README.md has no build line for its example")
  endif()
  set(build_line "${CMAKE_MATCH_1}")
  set(run_line "${CMAKE_MATCH_2}")
  set(readme_dir ${WORK_DIR}/readme)
  file(REMOVE_RECURSE ${readme_dir})
  file(MAKE_DIRECTORY ${readme_dir})
  file(WRITE ${readme_dir}/sha1.c "${example}")
  execute_process(COMMAND sh -c "${build_line}" WORKING_DIRECTORY ${readme_dir}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the README's example does not build with `${build_line}`:\n${out}\n${err}")
  endif()
  in_fresh_home(readme ${readme_dir}/${run_line})
  # SHA-1 of "abc" (FIPS 180-1, appendix A).
  if(NOT fresh_out MATCHES "a9993e364706816aba3e25717850c26c9cd0d89d")
    message(FATAL_ERROR "the README's example printed ${fresh_out}")
  endif()
  if(NOT EXISTS ${WORK_DIR}/fresh-readme/.qel/randseed.rnd)
    message(FATAL_ERROR "the README's example left no seed file in ~/.qel")
  endif()

  # The same where no seed folder can be written, as for a service or a
  # container: HOME read-only, and HOME unset. Run as an unprivileged user
  # where we are root (root writes anywhere), else as ourselves.
  set(as_user)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    find_program(SETPRIV setpriv)
    if(SETPRIV)
      set(as_user ${SETPRIV} --reuid=nobody --regid=nogroup --clear-groups)
    else()
      message(STATUS "no setpriv: the README's example is not run with an unwritable HOME")
    endif()
  endif()
  # The unprivileged user may not reach the build tree at all (a clone in a
  # home folder of mode 0700, or under mktemp -d): it runs a copy of the
  # installed tree, with the example built against that copy, in a fresh
  # folder under /tmp that every user may traverse, removed afterwards.
  set(program ${readme_dir}/${run_line})
  set(readonly ${WORK_DIR}/readonly-home)
  set(reachable)
  if(as_user)
    execute_process(COMMAND mktemp -d -p /tmp qelsdk-consumer.XXXXXXXX RESULT_VARIABLE rc
                    OUTPUT_VARIABLE reachable ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(STATUS "no folder can be made under /tmp (${err}): "
                     "the README's example is not run with an unwritable HOME")
      set(as_user)
      set(reachable)
    endif()
  endif()
  if(reachable)
    file(RELATIVE_PATH pc_rel ${prefix} ${pcdir})
    execute_process(COMMAND cp -a ${prefix} ${reachable}/prefix RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(rc EQUAL 0)
      set(ENV{PKG_CONFIG_PATH} ${reachable}/prefix/${pc_rel})
      file(MAKE_DIRECTORY ${reachable}/readme)
      file(WRITE ${reachable}/readme/sha1.c "${example}")
      execute_process(COMMAND sh -c "${build_line}" WORKING_DIRECTORY ${reachable}/readme
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      set(ENV{PKG_CONFIG_PATH} ${pcdir})
    endif()
    if(rc EQUAL 0)
      # Readable and traversable by everyone whatever the umask.
      execute_process(COMMAND chmod -R a+rX ${reachable} RESULT_VARIABLE rc ERROR_VARIABLE err)
    endif()
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE ${reachable})
      message(FATAL_ERROR "the README's example cannot be set up in ${reachable}:\n${out}\n${err}")
    endif()
    set(program ${reachable}/readme/${run_line})
    set(readonly ${reachable}/readonly-home)
    execute_process(COMMAND ${as_user} test -x ${program} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE ${reachable})
      message(STATUS "${reachable} cannot be reached as an unprivileged user: "
                     "the README's example is not run with an unwritable HOME")
      set(as_user)
      set(reachable)
    endif()
  endif()
  if(as_user OR NOT uid STREQUAL "0")
    file(REMOVE_RECURSE ${readonly})
    file(MAKE_DIRECTORY ${readonly})
    file(CHMOD ${readonly} PERMISSIONS OWNER_READ OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
         WORLD_EXECUTE)
    set(failure)
    foreach(home_case "HOME=${readonly}" "--unset=HOME")
      execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=QELPATH --unset=LD_LIBRARY_PATH ${home_case}
                              ${as_user} ${program}
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      if(NOT rc EQUAL 0 OR NOT out MATCHES "a9993e364706816aba3e25717850c26c9cd0d89d")
        set(failure "the README's example failed (${rc}) with ${home_case}:\n${out}\n${err}")
        break()
      endif()
    endforeach()
    file(GLOB written ${readonly}/*)
    if(reachable)
      file(REMOVE_RECURSE ${reachable})
    endif()
    if(failure)
      message(FATAL_ERROR "${failure}")
    endif()
    if(written)
      message(FATAL_ERROR "the README's example wrote into a read-only HOME: ${written}")
    endif()
  endif()

  # Key generation, commit, encryption, signature and decoding in a fresh
  # account, with the shared and with the static library.
  set(fresh ${SOURCE_DIR}/tests/consumer/fresh_home.c)
  run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${fresh} -o ${WORK_DIR}/fresh_shared ${flags})
  in_fresh_home(shared ${WORK_DIR}/fresh_shared)
  run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${fresh} -o ${WORK_DIR}/fresh_static ${static}
      -I${prefix}/include/qelsdk)
  in_fresh_home(static ${WORK_DIR}/fresh_static)
endif()
