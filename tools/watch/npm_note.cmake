# The one line said when the watch page has no xterm.js, at build time when
# `npm ci` fails and at each configure after that until it has run.
function(mchurch_npm_note out)
  message(NOTICE "mchurch-watch: the web watch has no terminal until npm ci can run "
                 "(it could not, see ${out}/npm-ci.log); "
                 "once the npm registry can be reached: cd ${out} && npm ci")
endfunction()
