"""A probable-prime test for the scripts that make keys of their own primes
(benchmark rings, test fixtures)."""


def is_probable_prime(n, rng):
    """Whether n is prime, by trial division by the small primes and 24
    Miller-Rabin rounds with bases drawn from rng (a seeded one draws the
    same bases, so a seeded generator of primes makes the same ones)."""
    if n < 4:
        return n in (2, 3)
    for p in (3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for _ in range(24):
        a = rng.randrange(2, n - 2)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True
