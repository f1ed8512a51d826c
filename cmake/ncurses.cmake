# ncurses 6.4 (patch 20221231), terminfo layer only, for termcheck.
#
# Built once per build folder from the upstream tarball of Debian's source
# package, which scripts/fetch-ncurses.sh puts into a cache (it checks the
# tarball's SHA-256). The library has no terminfo database: every terminal
# it knows is one of the fallback entries below, compiled in from that
# version's own misc/terminfo.src with the host's tic and infocmp.
#
# Defines the imported static library ncurses::tinfo.

include(ExternalProject)
include(ProcessorCount)

set(TYXOS_NCURSES_CACHE ${CMAKE_BINARY_DIR}/_deps/ncurses/cache CACHE PATH
    "Folder that keeps the downloaded ncurses tarball and apt's lists for it")

find_program(TYXOS_TIC tic REQUIRED)
find_program(TYXOS_INFOCMP infocmp REQUIRED)
find_program(TYXOS_MAKE NAMES make gmake REQUIRED)

get_filename_component(NCURSES_FETCH_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-ncurses.sh ABSOLUTE)
set(NCURSES_FALLBACKS linux,vt100,vt102,xterm,xterm-256color,screen,dumb)
set(NCURSES_TARBALL ${TYXOS_NCURSES_CACHE}/ncurses_6.4.orig.tar.gz)
set(NCURSES_PREFIX ${CMAKE_BINARY_DIR}/_deps/ncurses)
set(NCURSES_SOURCE_DIR ${NCURSES_PREFIX}/src/ncurses-6.4)
set(NCURSES_BINARY_DIR ${NCURSES_PREFIX}/build)
# The wide-character build is used because its numbers are ints, as in the
# infocmp output the fallback source is generated from; the narrow build
# would truncate xterm-256color's pairs#65536 to a short.
set(NCURSES_TINFO_LIBRARY ${NCURSES_BINARY_DIR}/lib/libtinfow.a)

ProcessorCount(NCURSES_JOBS)
if(NCURSES_JOBS EQUAL 0)
    set(NCURSES_JOBS 1)
endif()

ExternalProject_Add(ncurses_build
    PREFIX ${NCURSES_PREFIX}
    DOWNLOAD_DIR ${NCURSES_PREFIX}/src
    SOURCE_DIR ${NCURSES_SOURCE_DIR}
    BINARY_DIR ${NCURSES_BINARY_DIR}
    DOWNLOAD_COMMAND
        sh ${NCURSES_FETCH_SCRIPT} ${TYXOS_NCURSES_CACHE}
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${NCURSES_SOURCE_DIR}
        COMMAND ${CMAKE_COMMAND} -E chdir ${NCURSES_PREFIX}/src
                ${CMAKE_COMMAND} -E tar xzf ${NCURSES_TARBALL}
    UPDATE_COMMAND ""
    PATCH_COMMAND ""
    CONFIGURE_COMMAND
        ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} CFLAGS=-O2
        ${NCURSES_SOURCE_DIR}/configure
            --prefix=${NCURSES_PREFIX}/install
            --enable-widec
            --with-termlib
            --without-shared --with-normal --without-debug --without-profile
            --disable-database
            --with-fallbacks=${NCURSES_FALLBACKS}
            --with-tic-path=${TYXOS_TIC}
            --with-infocmp-path=${TYXOS_INFOCMP}
            --disable-home-terminfo
            --disable-termcap
            --disable-db-install
            --without-progs --without-tests --without-manpages
            --without-cxx --without-cxx-binding --without-ada
            --without-gpm --without-dlsym
            --without-pkg-config --disable-pc-files
    # Only the headers and the terminfo library: nothing else is needed.
    BUILD_COMMAND
        ${TYXOS_MAKE} -C include -j${NCURSES_JOBS}
        COMMAND ${TYXOS_MAKE} -C ncurses -j${NCURSES_JOBS} ../lib/libtinfow.a
    INSTALL_COMMAND ""
    TEST_COMMAND ""
    BUILD_BYPRODUCTS ${NCURSES_TINFO_LIBRARY}
    LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON
)

# The generated headers (curses.h, term.h, ...) live in the build tree's
# include folder; the imported target needs it to exist at configure time.
file(MAKE_DIRECTORY ${NCURSES_BINARY_DIR}/include)

add_library(ncurses::tinfo STATIC IMPORTED GLOBAL)
set_target_properties(ncurses::tinfo PROPERTIES
    IMPORTED_LOCATION ${NCURSES_TINFO_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${NCURSES_BINARY_DIR}/include)
add_dependencies(ncurses::tinfo ncurses_build)
