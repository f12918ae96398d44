// SHA-256 block function of the board build, for 32-bit ARM (ARMv7-A, little
// endian; built in ARM state, callable from Thumb-2). mbed TLS 2.28 has only a
// portable C compression function, which under the board's compilers spends most
// of the package check; its configuration option MBEDTLS_SHA256_PROCESS_ALT lets a
// platform bring its own, and scripts/armhf/static-deps adds this one to the board's
// libmbedcrypto.a. mbed TLS keeps the buffering and padding.
//
//   int mbedtls_internal_sha256_process(mbedtls_sha256_context* ctx, const unsigned char data[64]);
//
// processes one 64-byte block (any alignment) into ctx->state, the eight words at
// byte 8 of the context (mbed TLS 2.28's layout, checked at compile time by
// src/crypto/crypto_mbedtls.cc), and returns 0.
//
// The eight working variables live in registers for the 64 rounds (a..h in
// r4..r11; each round's macro is given them renamed, so nothing moves between
// rounds):
//   r3, r12  x and y: this round's a^b, and b^c (the previous round's a^b), so that
//            Maj(a,b,c) = ((a^b) & (b^c)) ^ b takes two instructions
//   r0, r1   temporaries; r2 walks the block in rounds 0..15 and is a temporary after
//   lr       W[i-16] for rounds 16..63, carried from the previous round's W[i-15]
// The round constants are immediates (movw/movt) and the message schedule W[0..15]
// is a ring on the stack. Each Sigma's three rotations fold into two and a rotated
// operand: S1(e) = ror6(e ^ ror5(e) ^ ror19(e)), S0(a) = ror2(a ^ ror11(a) ^ ror20(a)).

#if !defined(__arm__) || defined(__ARMEB__) || defined(__aarch64__) || __ARM_ARCH < 7
#error "the SHA-256 block function is for 32-bit little-endian ARMv7 (rev, movw, movt)"
#endif

	.syntax	unified
	.arm
	.text

.equ	kContext, 64		// the context pointer, above the ring
.equ	kFrame, 72		// the ring and the context pointer, 8-byte aligned
.equ	kStateOffset, 8		// ctx->state

// A round's end, once h holds h + K[i] + W[i]: d += T1, h = T1 + T2.
.macro	ROUND_END a, b, c, d, e, f, g, h, x, y
	eor	r0, \f, \g
	and	r0, r0, \e
	eor	r0, r0, \g		// Ch(e,f,g)
	add	\h, \h, r0
	eor	r0, \e, \e, ror #5
	eor	r0, r0, \e, ror #19
	add	\h, \h, r0, ror #6	// T1 = h + S1(e) + Ch(e,f,g) + K[i] + W[i]
	add	\d, \d, \h
	eor	r0, \a, \a, ror #11
	eor	r0, r0, \a, ror #20
	add	\h, \h, r0, ror #2	// T1 + S0(a)
	eor	\x, \a, \b
	and	r0, \x, \y
	eor	r0, r0, \b		// Maj(a,b,c)
	add	\h, \h, r0
.endm

// Rounds 0..15: W[i] is the block's next big-endian word.
.macro	LOADED i, k, a, b, c, d, e, f, g, h, x, y
	ldr	r1, [r2], #4
	movw	r0, #((\k) & 0xffff)
	rev	r1, r1
	movt	r0, #((\k) >> 16)
	str	r1, [sp, #(((\i) & 15) * 4)]
	add	\h, \h, r1
	add	\h, \h, r0
	ROUND_END \a, \b, \c, \d, \e, \f, \g, \h, \x, \y
.endm

// Rounds 16..63: W[i] = s1(W[i-2]) + W[i-7] + s0(W[i-15]) + W[i-16], into the ring.
.macro	SCHEDULED i, k, a, b, c, d, e, f, g, h, x, y
	ldr	r1, [sp, #((((\i) - 2) & 15) * 4)]
	ldr	r0, [sp, #((((\i) - 7) & 15) * 4)]
	add	r2, lr, r0		// W[i-16] + W[i-7]
	ror	r0, r1, #17
	eor	r0, r0, r1, ror #19
	eor	r0, r0, r1, lsr #10	// s1(W[i-2])
	add	r2, r2, r0
	ldr	lr, [sp, #((((\i) - 15) & 15) * 4)]
	ror	r0, lr, #7
	eor	r0, r0, lr, ror #18
	eor	r0, r0, lr, lsr #3	// s0(W[i-15])
	add	r2, r2, r0
	movw	r1, #((\k) & 0xffff)
	str	r2, [sp, #(((\i) & 15) * 4)]
	movt	r1, #((\k) >> 16)
	add	\h, \h, r2
	add	\h, \h, r1
	ROUND_END \a, \b, \c, \d, \e, \f, \g, \h, \x, \y
.endm

	.global	mbedtls_internal_sha256_process
	.type	mbedtls_internal_sha256_process, %function
	.align	5
mbedtls_internal_sha256_process:
	push	{r4-r11, lr}
	sub	sp, sp, #kFrame
	str	r0, [sp, #kContext]
	add	r0, r0, #kStateOffset
	ldm	r0, {r4-r11}
	mov	r2, r1
	eor	r12, r5, r6		// b^c for round 0
	//	round, K[round], a, b, c, d, e, f, g, h, x, y
	LOADED	 0, 0x428a2f98, r4, r5, r6, r7, r8, r9, r10, r11, r3, r12
	LOADED	 1, 0x71374491, r11, r4, r5, r6, r7, r8, r9, r10, r12, r3
	LOADED	 2, 0xb5c0fbcf, r10, r11, r4, r5, r6, r7, r8, r9, r3, r12
	LOADED	 3, 0xe9b5dba5, r9, r10, r11, r4, r5, r6, r7, r8, r12, r3
	LOADED	 4, 0x3956c25b, r8, r9, r10, r11, r4, r5, r6, r7, r3, r12
	LOADED	 5, 0x59f111f1, r7, r8, r9, r10, r11, r4, r5, r6, r12, r3
	LOADED	 6, 0x923f82a4, r6, r7, r8, r9, r10, r11, r4, r5, r3, r12
	LOADED	 7, 0xab1c5ed5, r5, r6, r7, r8, r9, r10, r11, r4, r12, r3
	LOADED	 8, 0xd807aa98, r4, r5, r6, r7, r8, r9, r10, r11, r3, r12
	LOADED	 9, 0x12835b01, r11, r4, r5, r6, r7, r8, r9, r10, r12, r3
	LOADED	10, 0x243185be, r10, r11, r4, r5, r6, r7, r8, r9, r3, r12
	LOADED	11, 0x550c7dc3, r9, r10, r11, r4, r5, r6, r7, r8, r12, r3
	LOADED	12, 0x72be5d74, r8, r9, r10, r11, r4, r5, r6, r7, r3, r12
	LOADED	13, 0x80deb1fe, r7, r8, r9, r10, r11, r4, r5, r6, r12, r3
	LOADED	14, 0x9bdc06a7, r6, r7, r8, r9, r10, r11, r4, r5, r3, r12
	LOADED	15, 0xc19bf174, r5, r6, r7, r8, r9, r10, r11, r4, r12, r3
	ldr	lr, [sp, #0]		// W[0]: W[i-16] of round 16
	SCHEDULED	16, 0xe49b69c1, r4, r5, r6, r7, r8, r9, r10, r11, r3, r12
	SCHEDULED	17, 0xefbe4786, r11, r4, r5, r6, r7, r8, r9, r10, r12, r3
	SCHEDULED	18, 0x0fc19dc6, r10, r11, r4, r5, r6, r7, r8, r9, r3, r12
	SCHEDULED	19, 0x240ca1cc, r9, r10, r11, r4, r5, r6, r7, r8, r12, r3
	SCHEDULED	20, 0x2de92c6f, r8, r9, r10, r11, r4, r5, r6, r7, r3, r12
	SCHEDULED	21, 0x4a7484aa, r7, r8, r9, r10, r11, r4, r5, r6, r12, r3
	SCHEDULED	22, 0x5cb0a9dc, r6, r7, r8, r9, r10, r11, r4, r5, r3, r12
	SCHEDULED	23, 0x76f988da, r5, r6, r7, r8, r9, r10, r11, r4, r12, r3
	SCHEDULED	24, 0x983e5152, r4, r5, r6, r7, r8, r9, r10, r11, r3, r12
	SCHEDULED	25, 0xa831c66d, r11, r4, r5, r6, r7, r8, r9, r10, r12, r3
	SCHEDULED	26, 0xb00327c8, r10, r11, r4, r5, r6, r7, r8, r9, r3, r12
	SCHEDULED	27, 0xbf597fc7, r9, r10, r11, r4, r5, r6, r7, r8, r12, r3
	SCHEDULED	28, 0xc6e00bf3, r8, r9, r10, r11, r4, r5, r6, r7, r3, r12
	SCHEDULED	29, 0xd5a79147, r7, r8, r9, r10, r11, r4, r5, r6, r12, r3
	SCHEDULED	30, 0x06ca6351, r6, r7, r8, r9, r10, r11, r4, r5, r3, r12
	SCHEDULED	31, 0x14292967, r5, r6, r7, r8, r9, r10, r11, r4, r12, r3
	SCHEDULED	32, 0x27b70a85, r4, r5, r6, r7, r8, r9, r10, r11, r3, r12
	SCHEDULED	33, 0x2e1b2138, r11, r4, r5, r6, r7, r8, r9, r10, r12, r3
	SCHEDULED	34, 0x4d2c6dfc, r10, r11, r4, r5, r6, r7, r8, r9, r3, r12
	SCHEDULED	35, 0x53380d13, r9, r10, r11, r4, r5, r6, r7, r8, r12, r3
	SCHEDULED	36, 0x650a7354, r8, r9, r10, r11, r4, r5, r6, r7, r3, r12
	SCHEDULED	37, 0x766a0abb, r7, r8, r9, r10, r11, r4, r5, r6, r12, r3
	SCHEDULED	38, 0x81c2c92e, r6, r7, r8, r9, r10, r11, r4, r5, r3, r12
	SCHEDULED	39, 0x92722c85, r5, r6, r7, r8, r9, r10, r11, r4, r12, r3
	SCHEDULED	40, 0xa2bfe8a1, r4, r5, r6, r7, r8, r9, r10, r11, r3, r12
	SCHEDULED	41, 0xa81a664b, r11, r4, r5, r6, r7, r8, r9, r10, r12, r3
	SCHEDULED	42, 0xc24b8b70, r10, r11, r4, r5, r6, r7, r8, r9, r3, r12
	SCHEDULED	43, 0xc76c51a3, r9, r10, r11, r4, r5, r6, r7, r8, r12, r3
	SCHEDULED	44, 0xd192e819, r8, r9, r10, r11, r4, r5, r6, r7, r3, r12
	SCHEDULED	45, 0xd6990624, r7, r8, r9, r10, r11, r4, r5, r6, r12, r3
	SCHEDULED	46, 0xf40e3585, r6, r7, r8, r9, r10, r11, r4, r5, r3, r12
	SCHEDULED	47, 0x106aa070, r5, r6, r7, r8, r9, r10, r11, r4, r12, r3
	SCHEDULED	48, 0x19a4c116, r4, r5, r6, r7, r8, r9, r10, r11, r3, r12
	SCHEDULED	49, 0x1e376c08, r11, r4, r5, r6, r7, r8, r9, r10, r12, r3
	SCHEDULED	50, 0x2748774c, r10, r11, r4, r5, r6, r7, r8, r9, r3, r12
	SCHEDULED	51, 0x34b0bcb5, r9, r10, r11, r4, r5, r6, r7, r8, r12, r3
	SCHEDULED	52, 0x391c0cb3, r8, r9, r10, r11, r4, r5, r6, r7, r3, r12
	SCHEDULED	53, 0x4ed8aa4a, r7, r8, r9, r10, r11, r4, r5, r6, r12, r3
	SCHEDULED	54, 0x5b9cca4f, r6, r7, r8, r9, r10, r11, r4, r5, r3, r12
	SCHEDULED	55, 0x682e6ff3, r5, r6, r7, r8, r9, r10, r11, r4, r12, r3
	SCHEDULED	56, 0x748f82ee, r4, r5, r6, r7, r8, r9, r10, r11, r3, r12
	SCHEDULED	57, 0x78a5636f, r11, r4, r5, r6, r7, r8, r9, r10, r12, r3
	SCHEDULED	58, 0x84c87814, r10, r11, r4, r5, r6, r7, r8, r9, r3, r12
	SCHEDULED	59, 0x8cc70208, r9, r10, r11, r4, r5, r6, r7, r8, r12, r3
	SCHEDULED	60, 0x90befffa, r8, r9, r10, r11, r4, r5, r6, r7, r3, r12
	SCHEDULED	61, 0xa4506ceb, r7, r8, r9, r10, r11, r4, r5, r6, r12, r3
	SCHEDULED	62, 0xbef9a3f7, r6, r7, r8, r9, r10, r11, r4, r5, r3, r12
	SCHEDULED	63, 0xc67178f2, r5, r6, r7, r8, r9, r10, r11, r4, r12, r3
	ldr	lr, [sp, #kContext]
	add	lr, lr, #kStateOffset
	ldm	lr, {r0-r3}
	add	r4, r4, r0
	add	r5, r5, r1
	add	r6, r6, r2
	add	r7, r7, r3
	stm	lr!, {r4-r7}
	ldm	lr, {r0-r3}
	add	r8, r8, r0
	add	r9, r9, r1
	add	r10, r10, r2
	add	r11, r11, r3
	stm	lr, {r8-r11}
	mov	r0, #0
	add	sp, sp, #kFrame
	pop	{r4-r11, pc}
	.size	mbedtls_internal_sha256_process, . - mbedtls_internal_sha256_process

	.section .note.GNU-stack, "", %progbits
