// The precompiled header every test program shares is built with this file
// (tests/CMakeLists.txt).
