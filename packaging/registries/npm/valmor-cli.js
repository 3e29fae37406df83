#!/usr/bin/env node
// Runs the valmor-cli binary that npm installed beside this package: the one
// optional dependency whose os and cpu match this machine. Nothing is fetched
// and nothing is built here; the binary sees the same arguments, standard
// streams and signals, and its exit code or the signal that ended it is this
// process's too.
'use strict';

const SCOPE = '@valmor-cli/';

// The package and the file that hold the binary for PLATFORM-ARCH, found
// with RESOLVE (require.resolve); null when that package is not installed.
function locate(platform, arch, resolve) {
  const name = `${SCOPE}${platform}-${arch}`;
  let manifest;
  try {
    manifest = resolve(`${name}/package.json`);
  } catch (e) {
    return null;
  }
  const path = require('path');
  const file = platform === 'win32' ? 'valmor-cli.exe' : 'valmor-cli';
  return path.join(path.dirname(manifest), 'bin', file);
}

// What to say when there is no binary: BUILDS are the platforms this release
// has packages for (from this package's optionalDependencies).
function missing(platform, arch, builds) {
  const build = `${platform}-${arch}`;
  if (builds.includes(build)) {
    return `valmor-cli: the package ${SCOPE}${build}, which holds the binary for this machine, ` +
      'is not installed: npm leaves optional dependencies out under --omit=optional or --no-optional, ' +
      `or when asked for another --os or --cpu; install again without those (npm install ${SCOPE}${build}).`;
  }
  return `valmor-cli: there is no build for ${build}; this release has builds for ${builds.join(', ')}. ` +
    'Elsewhere, use the container image or build the tool from source.';
}

function builds() {
  const deps = require('../package.json').optionalDependencies || {};
  return Object.keys(deps).filter((n) => n.startsWith(SCOPE)).map((n) => n.slice(SCOPE.length));
}

function main() {
  const binary = locate(process.platform, process.arch, require.resolve);
  if (binary === null) {
    process.stderr.write(missing(process.platform, process.arch, builds()) + '\n');
    process.exitCode = 2;
    return;
  }
  const child = require('child_process').spawn(binary, process.argv.slice(2), {stdio: 'inherit'});
  // A signal meant for the tool reaches it; the tool decides what it does
  // (an upload under way is cancelled and reported). On Windows Ctrl+C
  // reaches every process of the console already, and kill() would end the
  // tool at once, so the launcher only outlives it.
  const signals = ['SIGINT', 'SIGTERM', 'SIGHUP'];
  const forward = process.platform === 'win32' ? () => {} : (signal) => child.kill(signal);
  for (const signal of signals) process.on(signal, forward);
  child.on('error', (err) => {
    process.stderr.write(`valmor-cli: cannot run ${binary}: ${err.message}\n`);
    process.exit(2);
  });
  child.on('exit', (code, signal) => {
    for (const s of signals) process.removeListener(s, forward);
    if (signal !== null) {
      // Ended the same way, so that a shell or CI runner sees what it would
      // have seen from the bare binary.
      // Another thread of Node's may take the signal a moment after kill()
      // returns; should it not end the process, the shell's code for it does.
      process.kill(process.pid, signal);
      setTimeout(() => process.exit(128 + (require('os').constants.signals[signal] || 0)), 1000);
      return;
    }
    process.exit(code);
  });
}

if (require.main === module) {
  main();
} else {
  module.exports = {locate, missing};
}
