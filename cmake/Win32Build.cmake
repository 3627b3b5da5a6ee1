# The Win32 build (cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake): the launcher, and
# nimbrel-server.exe when NIMBREL_WIN64_DEPS names the prefix of static libraries that
# tools/win64-deps.sh builds from Debian's source packages.
#
# The launchers nimbrel.exe and nimbrel-headless.exe embed test stand-ins by default: a small
# Windows server (tests/launcher/win32/fake_server.cpp) that records how it was started, a zone
# package made from a few of the system's zone files, and an "FFmpeg" archive whose programs are a
# recorder. nimbrel-headless-server.exe embeds the real server instead. A release names the
# real files:
#   -DNIMBREL_WIN32_SERVER=…/nimbrel-server.exe -DNIMBREL_WIN32_TZDATA=…/tzdata.whl
#   -DNIMBREL_WIN32_FFMPEG=…/ffmpeg-release-essentials.zip -DNIMBREL_WIN32_CACERT=…/cacert.pem
set(NIMBREL_WIN64_DEPS "" CACHE PATH "prefix of tools/win64-deps.sh (empty: no server, the launcher only)")
set(NIMBREL_WIN32_SERVER "" CACHE FILEPATH "nimbrel-server.exe to embed (empty: the test stand-in)")
set(NIMBREL_WIN32_TZDATA "" CACHE FILEPATH "zone package (zip) to embed (empty: a test package)")
set(NIMBREL_WIN32_FFMPEG "" CACHE FILEPATH "FFmpeg archive to embed (empty: a test archive)")
set(NIMBREL_WIN32_CACERT "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "CA bundle to embed")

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
  # GCC 12 at -O3 sees an impossible overlap in `"text" + std::string&&` in these files (-Wrestrict,
  # a known false positive of that release, GCC bug 105329).
  set_source_files_properties(${CMAKE_SOURCE_DIR}/app/naming/variables.cpp ${CMAKE_SOURCE_DIR}/app/server/page.cpp
    PROPERTIES COMPILE_OPTIONS -Wno-restrict)
  add_executable(nimbrel-server app/main.cpp)
  target_link_libraries(nimbrel-server PRIVATE nimbrel_app)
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
    COMMAND ${CMAKE_COMMAND} -E copy ${server_exe} ${stage}/${name}/nimbrel-server.exe
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/web ${stage}/${name}/web
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage}/${name} ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip nimbrel-server.exe web
    DEPENDS ${server_target} ${web_files} VERBATIM)
endfunction()

if(NIMBREL_WIN32_SERVER)
  nimbrel_pack_app(${assets}/app.zip ${NIMBREL_WIN32_SERVER} "")
else()
  nimbrel_pack_app(${assets}/app.zip $<TARGET_FILE:nimbrel-test-server> nimbrel-test-server)
endif()

file(WRITE ${assets}/static/zones "Asia/Shanghai\nUTC\n")
file(WRITE ${assets}/static/METADATA "Name: tzdata\n")
file(WRITE ${assets}/static/README.txt "FFmpeg stand-in for the launcher tests\n")

if(NIMBREL_WIN32_TZDATA)
  set(tzdata_zip ${NIMBREL_WIN32_TZDATA})
else()
  set(tzdata_zip ${assets}/tzdata.zip)
  add_custom_command(OUTPUT ${tzdata_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}/tz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/tz/tzdata/zoneinfo/Asia ${stage}/tz/tzdata-test.dist-info
    COMMAND ${CMAKE_COMMAND} -E copy /usr/share/zoneinfo/Asia/Shanghai ${stage}/tz/tzdata/zoneinfo/Asia/Shanghai
    COMMAND ${CMAKE_COMMAND} -E copy /usr/share/zoneinfo/UTC ${stage}/tz/tzdata/zoneinfo/UTC
    COMMAND ${CMAKE_COMMAND} -E copy ${assets}/static/zones ${stage}/tz/tzdata/zones
    COMMAND ${CMAKE_COMMAND} -E copy ${assets}/static/METADATA ${stage}/tz/tzdata-test.dist-info/METADATA
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage}/tz ${CMAKE_COMMAND} -E tar cf ${tzdata_zip} --format=zip tzdata tzdata-test.dist-info
    VERBATIM)
endif()

if(NIMBREL_WIN32_FFMPEG)
  set(ffmpeg_zip ${NIMBREL_WIN32_FFMPEG})
else()
  set(ffmpeg_zip ${assets}/ffmpeg-release-essentials.zip)
  add_custom_command(OUTPUT ${ffmpeg_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}/ff
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/ff/ffmpeg-test/bin ${stage}/ff/ffmpeg-test/doc
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:nimbrel-recorder> ${stage}/ff/ffmpeg-test/bin/ffmpeg.exe
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:nimbrel-recorder> ${stage}/ff/ffmpeg-test/bin/ffprobe.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${assets}/static/README.txt ${stage}/ff/ffmpeg-test/doc/README.txt
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage}/ff ${CMAKE_COMMAND} -E tar cf ${ffmpeg_zip} --format=zip ffmpeg-test
    DEPENDS nimbrel-recorder VERBATIM)
endif()

nimbrel_embed_assets(${assets}/embedded_assets.cpp
  "assets/app.zip" ${assets}/app.zip
  "assets/tzdata.zip" ${tzdata_zip}
  "assets/ffmpeg-release-essentials.zip" ${ffmpeg_zip}
  "assets/cacert.pem" ${NIMBREL_WIN32_CACERT})

# nimbrel.exe is the shipped launcher; nimbrel-headless.exe differs only in recording its message
# boxes (message_box_record.cpp) so that wine runs it without a desktop.
foreach(variant nimbrel nimbrel-headless)
  if(variant STREQUAL "nimbrel")
    set(message_box launcher/platform/message_box_win32.cpp)
  else()
    set(message_box launcher/platform/message_box_record.cpp)
  endif()
  add_executable(${variant} WIN32 launcher/platform/entry_win32.cpp ${message_box} ${assets}/embedded_assets.cpp
    ${assets}/app.zip ${tzdata_zip} ${ffmpeg_zip})
  target_link_libraries(${variant} PRIVATE nimbrel_launcher)
endforeach()

# nimbrel-headless-server.exe: the headless launcher with the real server in its archive, for the
# tests of the whole start-up under wine.
if(TARGET nimbrel-server)
  nimbrel_pack_app(${assets}/app-server.zip $<TARGET_FILE:nimbrel-server> nimbrel-server)
  nimbrel_embed_assets(${assets}/embedded_assets_server.cpp
    "assets/app.zip" ${assets}/app-server.zip
    "assets/tzdata.zip" ${tzdata_zip}
    "assets/ffmpeg-release-essentials.zip" ${ffmpeg_zip}
    "assets/cacert.pem" ${NIMBREL_WIN32_CACERT})
  add_executable(nimbrel-headless-server WIN32 launcher/platform/entry_win32.cpp
    launcher/platform/message_box_record.cpp ${assets}/embedded_assets_server.cpp ${assets}/app-server.zip
    ${tzdata_zip} ${ffmpeg_zip})
  target_link_libraries(nimbrel-headless-server PRIVATE nimbrel_launcher)
endif()
