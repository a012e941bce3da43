/* expect
run main -> 1005 acc int 1
global skipped int 7
global reinit int 3
global noreturn int 0
global nested int 30
global conds int 4
global dret double 0
global pret int 1
*/
// Every local's slot is defined on entry, so a block that never ran skips
// none; an initialised local starts over on each pass; a function that
// ends without return gives 0; a call's result leaves the accumulator at
// once; conditions on int64, double and pointers compare with zero.
int skipped, reinit, noreturn, nested, conds, pret;
double dret;

int twice(int v) { return v * 2; }
int plain(int v) { if (v > 100) return v; }
double dplain() { }
int* pnull() { }

int main()
{
	int flag = 0;
	if (flag) {
		int hidden = 1;
		hidden++;
	}
	int after = 7;
	skipped = after;
	for (int i = 0; i < 3; i++) {
		int fresh = 0;
		fresh++;
		reinit += fresh;
	}
	noreturn = plain(5);
	nested = twice(twice(5)) + twice(5);
	int64 high = 0x100000000;
	double half = 0.5;
	char* s = "x";
	if (high) conds++;
	if (half) conds++;
	if (s) conds++;
	if (!(high - high)) conds++;
	dret = dplain();
	pret = pnull() == 0;
	return 1;
}
