/* expect
run main -> 1005 acc int 5775
global pd double 3.5
global pc uchar 255
global pk int64 0
global ptr int 2
global casts int 44
global sizes int 32
global flags int 3
*/
double pd = 1.5;
unsigned char pc;
int64 pk = -1;
int ptr, casts, sizes, flags;

int main()
{
	int i = 5;
	int a = i++;
	int b = ++i;
	int c = i--;
	int d = --i;
	pd++;
	++pd;
	pc--;
	pk++;
	int arr[3] = {1, 2, 3};
	int* p = arr;
	p++;
	++p;
	p--;
	ptr = *p;
	casts = (char)300 + (int)(unsigned char)0 + (int)-0.9;
	sizes = sizeof(int64) + sizeof(char[10]) + sizeof(arr) + sizeof(p) - sizeof(short);
	bool t = 7;
	bool z = 0.0;
	bool h = 0.5;
	flags = t + z + h + (bool)256;
	return a * 1000 + b * 100 + c * 10 + d;
}
