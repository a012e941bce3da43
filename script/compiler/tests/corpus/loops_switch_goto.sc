/* expect
run main -> 1005 acc int 0
global forsum int 55
global whilesum int 4
global dosum int 27
global sw int 3121
global nested int 6
global jumps int 5
*/
int forsum, whilesum, dosum, sw, nested, jumps;

int main()
{
	for (int i = 1; i <= 10; i++) forsum += i;
	int i = 0;
	while (i < 5) {
		i++;
		if (i == 2) continue;
		if (i == 4) break;
		whilesum += i;
	}
	int k = 10;
	do { dosum += k; } while (--k > 7);
	for (int n = 0; n < 6; n++) {
		switch (n) {
		case 0: sw += 1;      // falls through
		case 1: sw += 10; break;
		case 4: { sw += 100; break; }
		default: sw += 1000;
		}
	}
	for (int a = 0; a < 3; a++)
		for (int b = 0; b < 3; b++) {
			if (b == 2) break;
			nested++;
		}
again:
	jumps++;
	if (jumps < 5) goto again;
	goto out;
	jumps = 100;
out:
	return 0;
}
