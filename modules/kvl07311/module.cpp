// The module is the screen library as a whole; its entry is IniProc
// (Pkg_kvl07311.cpp).
