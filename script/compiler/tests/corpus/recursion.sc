/* expect
run main -> 1005 acc int 6765
global deep int 200
*/
int deep;

int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
int down(int n) { if (n == 0) return 0; return 1 + down(n - 1); }

int main()
{
	deep = down(200);
	return fib(20);
}
