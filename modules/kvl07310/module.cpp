// The module is the screen library as a whole; its entry is IniProc
// (Pkg_kvl07310.cpp).
