# The self-extractor stub: a 32-bit Windows program cross-built with the i686
# mingw-w64 compiler and carried inside the zip library as raw deflate data.
# Without the cross compiler the library carries no stub and writing a
# self-extractor fails cleanly.
find_program(TS_MINGW_CXX i686-w64-mingw32-g++)
find_program(TS_MINGW_WINDRES i686-w64-mingw32-windres)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ts_sfx_dir ${CMAKE_BINARY_DIR}/sfxstub)
set(ts_sfx_gen ${ts_sfx_dir}/SfxStubImage.cpp)
file(MAKE_DIRECTORY ${ts_sfx_dir})
# The marker words, from the one header both sides share.
file(STRINGS ${CMAKE_SOURCE_DIR}/zip/sfxstub/SfxFormat.h ts_sfx_words
     REGEX "kMarker(Masked|Mask)[12] = ")
set(ts_sfx_plain)
foreach(n 1 2)
  string(REGEX MATCH "kMarkerMasked${n} = (0x[0-9A-Fa-f]+)" _ "${ts_sfx_words}")
  set(masked ${CMAKE_MATCH_1})
  string(REGEX MATCH "kMarkerMask${n} = (0x[0-9A-Fa-f]+)" _ "${ts_sfx_words}")
  math(EXPR plain "${masked} ^ ${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
  list(APPEND ts_sfx_plain ${plain})
endforeach()

if(TS_MINGW_CXX AND TS_MINGW_WINDRES)
  set(TS_SFXSTUB_EXE ${ts_sfx_dir}/SfxStub.exe)
  file(GLOB ts_sfx_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/zip/sfxstub/*.cpp
       ${CMAKE_SOURCE_DIR}/zip/sfxstub/*.h ${CMAKE_SOURCE_DIR}/zip/sfxstub/win/*)
  add_custom_command(OUTPUT ${TS_SFXSTUB_EXE}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/build-sfxstub.sh ${ts_sfx_dir}
    DEPENDS ${ts_sfx_srcs} ${CMAKE_SOURCE_DIR}/crypto/cipher/AesEngine.cpp
            ${CMAKE_SOURCE_DIR}/crypto/cipher/AesEngine.h
            ${CMAKE_SOURCE_DIR}/crypto/CpuFeatures.cpp ${CMAKE_SOURCE_DIR}/crypto/CpuFeatures.h
            ${CMAKE_SOURCE_DIR}/tools/build-sfxstub.sh ${CMAKE_SOURCE_DIR}/tools/make-icon.py
    COMMENT "Cross-building the self-extractor stub" VERBATIM)
  add_custom_command(OUTPUT ${ts_sfx_gen}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/embed-sfxstub.py ${TS_SFXSTUB_EXE}
            ${ts_sfx_gen} ${ts_sfx_plain}
    DEPENDS ${TS_SFXSTUB_EXE} ${CMAKE_SOURCE_DIR}/tools/embed-sfxstub.py VERBATIM)
else()
  set(TS_SFXSTUB_EXE "")
  add_custom_command(OUTPUT ${ts_sfx_gen}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/embed-sfxstub.py --none ${ts_sfx_gen}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed-sfxstub.py VERBATIM)
endif()
target_sources(ts_zip PRIVATE ${ts_sfx_gen})

# A small PE32 (i686) program with an icon: input of the image-editor tests.
find_program(TS_MINGW32_CC i686-w64-mingw32-gcc)
find_program(TS_MINGW32_WINDRES i686-w64-mingw32-windres)
set(TS_PE32_FIXTURE "")
if(TS_MINGW32_CC AND TS_MINGW32_WINDRES)
  set(TS_PE32_FIXTURE ${ts_sfx_dir}/pe32/Pe32Fixture.exe)
  add_custom_command(OUTPUT ${TS_PE32_FIXTURE}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/build-pe-fixture.sh ${ts_sfx_dir}/pe32 i686
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/build-pe-fixture.sh ${CMAKE_SOURCE_DIR}/tools/make-icon.py
    VERBATIM)
  add_custom_target(ts_pe32_fixture DEPENDS ${TS_PE32_FIXTURE})
endif()
