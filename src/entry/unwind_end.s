# The last object of the library's link, in the place of GCC's crtend.o: the
# zero word that ends the unwind table. ld (2.40) with the LTO plugin crashes
# on this library when the link ends on the runtime's archives and no object
# follows them.
	.section .eh_frame,"dr"
	.long 0
