#pragma once

// Where this build tree keeps what the tests run and write. CMake writes the
// definitions into the build tree (tests/BuildTree.cpp there), so that the
// test code reads the same in every tree and a second tree, the sanitized
// one, takes its objects from the compiler cache.
namespace zq::test::buildTree
{
extern const char* const testPluginFolder; // every test plug-in's bundle
extern const char* const program;          // the program itself
extern const char* const toolsFolder;      // the test binaries and tools
extern const char* const outputFolder;     // screenshots and other test output
} // namespace zq::test::buildTree
