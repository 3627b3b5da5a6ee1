# The Win32 build (cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake): nimbrel-server.exe
# when NIMBREL_WIN64_DEPS names the prefix of static libraries that tools/win64-deps.sh builds from
# Debian's source packages, and the launchers.
#
# nimbrel.exe, the launcher a Windows user starts, embeds the runtime: the server built here (or
# NIMBREL_WIN32_SERVER), the front end, the zone database made from this machine's (or
# NIMBREL_WIN32_TZDATA), FFmpeg (NIMBREL_WIN32_FFMPEG: the ffmpeg.exe of tools/ffmpeg-build.sh, or an
# archive holding one) and the CA bundle. It is built when the server and FFmpeg are there.
# The test launchers record their message boxes instead of showing them: nimbrel-headless.exe
# embeds stand-ins (a small server that records how it was started, two zones, a recorder as
# "FFmpeg"), nimbrel-headless-server.exe the real server with the stand-ins' zones and "FFmpeg".
# packaging/windows/build.sh makes the zip a Windows user unpacks.
set(NIMBREL_WIN64_DEPS "" CACHE PATH "prefix of tools/win64-deps.sh (empty: no server, the test launchers only)")
set(NIMBREL_WIN32_SERVER "" CACHE FILEPATH "nimbrel-server.exe to embed (empty: the one built here)")
set(NIMBREL_WIN32_TZDATA "" CACHE FILEPATH "zone package (zip) to embed (empty: made from /usr/share/zoneinfo)")
set(NIMBREL_WIN32_FFMPEG "" CACHE FILEPATH "ffmpeg.exe, or an archive holding it, to embed (empty: no nimbrel.exe)")
set(NIMBREL_WIN32_CACERT "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "CA bundle to embed")

enable_language(RC)
set(win_packaging ${CMAKE_SOURCE_DIR}/packaging/windows)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Version information and the manifest (long paths, Windows 10 and later) on an executable; the
# icon too when one is given.
function(nimbrel_win32_resources target description icon)
  set(NAME ${target})
  set(FILENAME ${target}.exe)
  set(DESCRIPTION ${description})
  set(VERSION ${PROJECT_VERSION})
  set(VERSION4 ${PROJECT_VERSION}.0)
  string(REPLACE "." "," VERSION_COMMAS ${VERSION4})
  set(MANIFEST ${CMAKE_BINARY_DIR}/resources/${target}.manifest)
  configure_file(${win_packaging}/app.manifest ${MANIFEST} @ONLY)
  if(icon)
    set(ICON_LINE "1 ICON \"${icon}\"")
  else()
    set(ICON_LINE "")
  endif()
  configure_file(${win_packaging}/resources.rc.in ${CMAKE_BINARY_DIR}/resources/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/resources/${target}.rc)
  set_source_files_properties(${CMAKE_BINARY_DIR}/resources/${target}.rc PROPERTIES
    OBJECT_DEPENDS "${MANIFEST};${icon}")
endfunction()

# No MinGW runtime DLLs beside the executables.
add_link_options(-static)

# zlib: Debian's libz-mingw-w64-dev, linked statically.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_package(ZLIB REQUIRED)

# nlohmann/json is header-only and needs nothing of the target: the build machine's copy alone goes
# on the include path (never the whole of /usr/include).
set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
if(NOT EXISTS ${host_include}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${host_include}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${host_include})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

add_subdirectory(launcher)

if(NIMBREL_WIN64_DEPS)
  include(${NIMBREL_WIN64_DEPS}/nimbrel-win64-deps.cmake)
  # The same sources as the Linux server, with the *_win32.cpp half of the platform layer.
  file(GLOB_RECURSE server_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/*.cpp)
  list(REMOVE_ITEM server_sources ${CMAKE_SOURCE_DIR}/app/main.cpp)
  list(FILTER server_sources EXCLUDE REGEX "/app/platform/.*_posix\\.cpp$")
  add_library(nimbrel_app STATIC ${server_sources})
  target_include_directories(nimbrel_app PUBLIC ${CMAKE_SOURCE_DIR}/app)
  # Windows 10 is the oldest system the server is built for; no min/max macros, no winsock 1.
  target_compile_definitions(nimbrel_app PUBLIC NIMBREL_VERSION="${PROJECT_VERSION}" _WIN32_WINNT=0x0A00
    WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
  target_link_libraries(nimbrel_app PUBLIC win64::sqlitecpp win64::fmt win64::zip win64::utf8proc win64::curl
    win64::httplib nlohmann_json::nlohmann_json shell32 normaliz bcrypt ws2_32)
  target_link_libraries(nimbrel_app PUBLIC win64::exiv2)
  # GCC 12 at -O3 sees an impossible overlap in `"text" + std::string&&` in these files (-Wrestrict,
  # a known false positive of that release, GCC bug 105329).
  set_source_files_properties(${CMAKE_SOURCE_DIR}/app/naming/variables.cpp ${CMAKE_SOURCE_DIR}/app/server/page.cpp
    PROPERTIES COMPILE_OPTIONS -Wno-restrict)
  add_executable(nimbrel-server app/main.cpp)
  target_link_libraries(nimbrel-server PRIVATE nimbrel_app)
  nimbrel_win32_resources(nimbrel-server "Nimbrel 服务" "")
  # As on Linux, the server finds the front end in a "web" folder beside its executable.
  add_custom_command(TARGET nimbrel-server POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${CMAKE_SOURCE_DIR}/web $<TARGET_FILE_DIR:nimbrel-server>/web
    VERBATIM)
endif()

# Test programs: the stand-in server and a recorder of arguments (Edge, rundll32, FFmpeg).
add_executable(nimbrel-test-server tests/launcher/win32/fake_server.cpp)
target_link_libraries(nimbrel-test-server PRIVATE nlohmann_json::nlohmann_json ws2_32)
add_executable(nimbrel-recorder WIN32 tests/launcher/win32/recorder.cpp)
target_link_libraries(nimbrel-recorder PRIVATE shell32)
# Both share the launcher's UTF-16 conversions (launcher/platform/utf16_win32.hpp).
target_include_directories(nimbrel-test-server PRIVATE ${CMAKE_SOURCE_DIR}/launcher)
target_include_directories(nimbrel-recorder PRIVATE ${CMAKE_SOURCE_DIR}/launcher)

set(assets ${CMAKE_BINARY_DIR}/launcher-assets)
set(stage ${assets}/stage)
file(GLOB_RECURSE web_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)

# The application archive: a server executable and the front end.
function(nimbrel_pack_app zip server_exe server_target)
  get_filename_component(name ${zip} NAME_WE)
  add_custom_command(OUTPUT ${zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/${name}
    COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${stage}/${name}/nimbrel-server.exe ${server_exe}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/web ${stage}/${name}/web
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage}/${name} ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip nimbrel-server.exe web
    DEPENDS ${server_target} ${web_files} VERBATIM)
endfunction()

# A launcher executable over one set of embedded archives. `message_box` is the shipped one or the
# recording one of the tests.
function(nimbrel_launcher_exe target message_box app_zip tzdata_zip ffmpeg_zip)
  nimbrel_embed_assets(${assets}/${target}-assets.cpp
    "assets/app.zip" ${app_zip}
    "assets/tzdata.zip" ${tzdata_zip}
    "assets/ffmpeg-release-essentials.zip" ${ffmpeg_zip}
    "assets/cacert.pem" ${NIMBREL_WIN32_CACERT})
  add_executable(${target} WIN32 launcher/platform/entry_win32.cpp launcher/platform/${message_box}
    ${assets}/${target}-assets.cpp ${app_zip} ${tzdata_zip} ${ffmpeg_zip})
  target_link_libraries(${target} PRIVATE nimbrel_launcher)
endfunction()

# --- The test stand-ins ---------------------------------------------------------------------------
nimbrel_pack_app(${assets}/app-test.zip $<TARGET_FILE:nimbrel-test-server> nimbrel-test-server)

file(WRITE ${assets}/static/zones "Asia/Shanghai\nUTC\n")
file(WRITE ${assets}/static/METADATA "Name: tzdata\n")
file(WRITE ${assets}/static/README.txt "FFmpeg stand-in for the launcher tests\n")
set(tzdata_test_zip ${assets}/tzdata-test.zip)
add_custom_command(OUTPUT ${tzdata_test_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}/tz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/tz/tzdata/zoneinfo/Asia ${stage}/tz/tzdata-test.dist-info
  COMMAND ${CMAKE_COMMAND} -E copy /usr/share/zoneinfo/Asia/Shanghai ${stage}/tz/tzdata/zoneinfo/Asia/Shanghai
  COMMAND ${CMAKE_COMMAND} -E copy /usr/share/zoneinfo/UTC ${stage}/tz/tzdata/zoneinfo/UTC
  COMMAND ${CMAKE_COMMAND} -E copy ${assets}/static/zones ${stage}/tz/tzdata/zones
  COMMAND ${CMAKE_COMMAND} -E copy ${assets}/static/METADATA ${stage}/tz/tzdata-test.dist-info/METADATA
  COMMAND ${CMAKE_COMMAND} -E chdir ${stage}/tz ${CMAKE_COMMAND} -E tar cf ${tzdata_test_zip} --format=zip tzdata tzdata-test.dist-info
  VERBATIM)

set(ffmpeg_test_zip ${assets}/ffmpeg-test.zip)
add_custom_command(OUTPUT ${ffmpeg_test_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}/ff
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/ff/ffmpeg-test/bin ${stage}/ff/ffmpeg-test/doc
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:nimbrel-recorder> ${stage}/ff/ffmpeg-test/bin/ffmpeg.exe
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:nimbrel-recorder> ${stage}/ff/ffmpeg-test/bin/ffprobe.exe
  COMMAND ${CMAKE_COMMAND} -E copy ${assets}/static/README.txt ${stage}/ff/ffmpeg-test/doc/README.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${stage}/ff ${CMAKE_COMMAND} -E tar cf ${ffmpeg_test_zip} --format=zip ffmpeg-test
  DEPENDS nimbrel-recorder VERBATIM)

nimbrel_launcher_exe(nimbrel-headless message_box_record.cpp ${assets}/app-test.zip ${tzdata_test_zip} ${ffmpeg_test_zip})

# --- The real runtime ------------------------------------------------------------------------------
if(NIMBREL_WIN32_SERVER)
  nimbrel_pack_app(${assets}/app.zip ${NIMBREL_WIN32_SERVER} "")
  set(have_server TRUE)
elseif(TARGET nimbrel-server)
  nimbrel_pack_app(${assets}/app.zip $<TARGET_FILE:nimbrel-server> nimbrel-server)
  set(have_server TRUE)
endif()

if(have_server)
  # The whole start-up under wine with the real server, beside the stand-ins' zones and "FFmpeg".
  nimbrel_launcher_exe(nimbrel-headless-server message_box_record.cpp ${assets}/app.zip ${tzdata_test_zip}
    ${ffmpeg_test_zip})
endif()

if(NIMBREL_WIN32_TZDATA)
  set(tzdata_zip ${NIMBREL_WIN32_TZDATA})
else()
  set(tzdata_zip ${assets}/tzdata.zip)
  add_custom_command(OUTPUT ${tzdata_zip}
    COMMAND Python3::Interpreter ${win_packaging}/make-assets.py zones ${tzdata_zip}
    DEPENDS ${win_packaging}/make-assets.py VERBATIM)
endif()

if(NIMBREL_WIN32_FFMPEG MATCHES "\\.[eE][xX][eE]$")
  # Its licence notices travel with it (tools/ffmpeg-build.sh puts them in <prefix>/licenses).
  get_filename_component(ffmpeg_dir ${NIMBREL_WIN32_FFMPEG} DIRECTORY)
  file(GLOB ffmpeg_notices ${ffmpeg_dir}/../licenses/*)
  set(ffmpeg_zip ${assets}/ffmpeg.zip)
  add_custom_command(OUTPUT ${ffmpeg_zip}
    COMMAND Python3::Interpreter ${win_packaging}/make-assets.py ffmpeg ${ffmpeg_zip} ${NIMBREL_WIN32_FFMPEG}
      ${ffmpeg_notices}
    DEPENDS ${win_packaging}/make-assets.py ${NIMBREL_WIN32_FFMPEG} ${ffmpeg_notices} VERBATIM)
elseif(NIMBREL_WIN32_FFMPEG)
  set(ffmpeg_zip ${NIMBREL_WIN32_FFMPEG})
endif()

if(have_server AND ffmpeg_zip)
  set(icon ${CMAKE_BINARY_DIR}/resources/nimbrel.ico)
  add_custom_command(OUTPUT ${icon}
    COMMAND Python3::Interpreter ${win_packaging}/make-assets.py icon ${icon} ${CMAKE_SOURCE_DIR}/web/static/favicon.svg
    DEPENDS ${win_packaging}/make-assets.py ${CMAKE_SOURCE_DIR}/web/static/favicon.svg VERBATIM)
  add_custom_target(nimbrel-icon DEPENDS ${icon})
  nimbrel_launcher_exe(nimbrel message_box_win32.cpp ${assets}/app.zip ${tzdata_zip} ${ffmpeg_zip})
  nimbrel_win32_resources(nimbrel "Nimbrel：pixiv 作品浏览与下载" ${icon})
  add_dependencies(nimbrel nimbrel-icon)
else()
  message(STATUS "nimbrel.exe is not built: it needs the server (NIMBREL_WIN64_DEPS or NIMBREL_WIN32_SERVER) "
    "and FFmpeg (NIMBREL_WIN32_FFMPEG)")
endif()
