# Turns the gallery's files under web/ into one C++ source of byte arrays,
# so the binary is the whole install. Run in script mode:
#   cmake -DWEB_DIR=... -DOUT=... -DWORK=... -P web_assets.cmake
# Each file is embedded as written and as a gzip copy (gzip -9 -n, so the
# bytes do not depend on the time of the build), with the SHA-256 of its
# bytes as its strong validator. The version is a digest over every file;
# index.html's references under /app/ get it as a path segment, so every
# other file is served under a name that changes whenever any file changes.

file(GLOB names RELATIVE ${WEB_DIR} ${WEB_DIR}/*.html ${WEB_DIR}/*.css ${WEB_DIR}/*.js ${WEB_DIR}/*.svg)
list(SORT names)
file(MAKE_DIRECTORY ${WORK})

set(all "")
foreach(n ${names})
  file(SHA256 ${WEB_DIR}/${n} h)
  string(APPEND all "${n}:${h}\n")
endforeach()
string(SHA256 version "${all}")
string(SUBSTRING ${version} 0 16 version)

function(literal path out)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "(..)" "\\\\x\\1" esc "${hex}")
  set(${out} "\"${esc}\"" PARENT_SCOPE)
endfunction()

set(body "// Generated from web/ by cmake/web_assets.cmake; do not edit.\n")
string(APPEND body "#include \"api/web_assets.h\"\n\nnamespace kestrum::api {\nnamespace {\n\n")
set(table "")
set(i 0)
foreach(n ${names})
  set(src ${WEB_DIR}/${n})
  if(n STREQUAL "index.html")
    file(READ ${src} text)
    string(REPLACE "\"/app/" "\"/app/${version}/" text "${text}")
    set(src ${WORK}/index.html)
    file(WRITE ${src} "${text}")
  endif()
  file(SHA256 ${src} h)
  string(SUBSTRING ${h} 0 32 h)
  execute_process(COMMAND gzip -9 -n -c ${src} OUTPUT_FILE ${WORK}/${n}.gz RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${n}")
  endif()
  literal(${src} plain)
  literal(${WORK}/${n}.gz packed)
  get_filename_component(ext ${n} LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  endif()
  string(APPEND body "constexpr char kPlain${i}[] = ${plain};\nconstexpr char kGzip${i}[] = ${packed};\n")
  string(APPEND table "    {\"${n}\", \"${type}\", \"${h}\", {kPlain${i}, sizeof kPlain${i} - 1}, {kGzip${i}, sizeof kGzip${i} - 1}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "\nconstexpr WebAsset kAssets[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const WebAsset> WebAssets() { return kAssets; }\n")
string(APPEND body "std::string_view WebAssetsVersion() { return \"${version}\"; }\n\n}  // namespace kestrum::api\n")

# Rewrite only on change, so an unchanged web/ rebuilds nothing.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL body)
  file(WRITE ${OUT} "${body}")
endif()
