/* expect
run main -> 1005 acc int 1
global calls int 3
global a int 0
global b int 1
global c int 5
global d int 2
global pick double 1.5
global w int 2
*/
int calls, a, b, c, d, w;
double pick;

int hit(int v)
{
	calls++;
	return v;
}

int main()
{
	a = 0 && hit(1);
	b = 1 || hit(1);
	if (hit(0) && hit(1)) c = 1; else c = 5;
	if (hit(1) || hit(0)) d = 2;
	int x = 0;
	pick = x ? 2.0 : 1.5;
	int y = 3;
	int z = x ? y++ : y--;
	w = (x || hit(0)) ? 1 : 2;
	return z == 3 && y == 2;
}
