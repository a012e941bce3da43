/* expect
run main -> 1005 acc int 12345
global sorted[0] int 1
global sorted[4] int 5
global walk int 10
global diff int 5
global bytes int 3
run main -> 8199
*/
// An array of N elements holds exactly N: element N is outside its block.
int sorted[5] = {5, 3, 1, 4, 2};
int walk, diff, bytes, runs;

int main()
{
	runs++;
	if (runs == 2) return sorted[5];
	for (int i = 0; i < 5; i++)
		for (int j = 0; j + 1 < 5 - i; j++)
			if (sorted[j] > sorted[j + 1]) {
				int t = sorted[j];
				sorted[j] = sorted[j + 1];
				sorted[j + 1] = t;
			}
	int* p = sorted;
	int* end = sorted + 4;
	while (p < end) walk += *p++;
	double d[6];
	double* q = &d[5];
	diff = q - d;
	char s[8] = "abc";
	char* c = s;
	while (*c) c++;
	bytes = c - s;
	return sorted[0] * 10000 + sorted[1] * 1000 + sorted[2] * 100 + sorted[3] * 10 + sorted[4];
}
