// Holds the precompiled test headers.
