# The Win32 build (cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake): the launcher only.
# The Windows server cannot be built here (docs/windows-server.md plans it), so by default the
# launcher embeds test stand-ins: a small Windows server (tests/launcher/win32/fake_server.cpp) as
# nimbrel-server.exe, a zone package made from a few of the system's zone files, and an "FFmpeg"
# archive whose programs are a recorder. A release build names the real files instead:
#   -DNIMBREL_WIN32_SERVER=…/nimbrel-server.exe -DNIMBREL_WIN32_TZDATA=…/tzdata.whl
#   -DNIMBREL_WIN32_FFMPEG=…/ffmpeg-release-essentials.zip -DNIMBREL_WIN32_CACERT=…/cacert.pem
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

if(NIMBREL_WIN32_SERVER)
  set(server_exe ${NIMBREL_WIN32_SERVER})
else()
  set(server_exe $<TARGET_FILE:nimbrel-test-server>)
endif()
add_custom_command(OUTPUT ${assets}/app.zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}/app
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/app
  COMMAND ${CMAKE_COMMAND} -E copy ${server_exe} ${stage}/app/nimbrel-server.exe
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/web ${stage}/app/web
  COMMAND ${CMAKE_COMMAND} -E chdir ${stage}/app ${CMAKE_COMMAND} -E tar cf ${assets}/app.zip --format=zip nimbrel-server.exe web
  DEPENDS nimbrel-test-server ${web_files} VERBATIM)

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
