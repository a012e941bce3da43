/* expect
run main -> 1005 acc int 1
global big int -2147483648
global small uint 0
global sh int64 -9223372036854775808
global b uchar 4
run main -> 8204
global phase int 2
run main -> 8204
run main -> 8204
*/
// Integer arithmetic wraps; division and remainder by zero, and the
// smallest int divided by -1, stop the run with 8204.
int phase;
int big = 2147483647;
unsigned int small = 4294967295;
int64 sh = 1;
unsigned char b = 250;

int main()
{
	phase++;
	if (phase == 1) {
		big++;
		small += 1;
		sh <<= 63;
		b += 10;
		return big < 0;
	}
	int zero = phase - phase;
	if (phase == 2) return 10 / zero;
	if (phase == 3) return 10 % zero;
	int m = -2147483647 - 1;
	return m / (zero - 1);
}
