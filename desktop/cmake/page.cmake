# The page's build: Debian's esbuild bundles the ES modules under frontend/src
# into one app.js (an IIFE, not minified) and the stylesheets under
# frontend/css into one style.css; index.html is copied beside them. A missing
# import or export fails the build. The three files land in `out`.
find_program(NIMBREL_ESBUILD esbuild REQUIRED)

function(nimbrel_page_bundle out)
  set(_front ${CMAKE_SOURCE_DIR}/frontend)
  file(GLOB_RECURSE _scripts CONFIGURE_DEPENDS ${_front}/src/*.js)
  file(GLOB_RECURSE _styles CONFIGURE_DEPENDS ${_front}/css/*.css)
  add_custom_command(
    OUTPUT ${out}/app.js ${out}/style.css ${out}/index.html
    COMMAND ${NIMBREL_ESBUILD} ${_front}/src/main.js --bundle --format=iife --charset=utf8
            --log-level=warning --outfile=${out}/app.js
    COMMAND ${NIMBREL_ESBUILD} ${_front}/css/style.css --bundle --charset=utf8
            --log-level=warning --outfile=${out}/style.css
    COMMAND ${CMAKE_COMMAND} -E copy ${_front}/index.html ${out}/index.html
    DEPENDS ${_scripts} ${_styles} ${_front}/index.html
    COMMENT "Bundling the page"
    VERBATIM)
endfunction()
