# The last object of the library's link, where GCC's crtend.o was: ld 2.40
# dies on this library's LTO link ("ld terminated with signal 11") when one of
# the runtime's archives is its last input, and any object after them avoids
# it (this one's zero word, crtend.o's end of the unwind table, is dropped:
# the library has no .eh_frame). Still needed while the link without it
# (qv_link_tail in src/CMakeLists.txt less $<TARGET_OBJECTS:qv_link_end>) crashes.
	.section .eh_frame,"dr"
	.long 0
